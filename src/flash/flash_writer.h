#pragma once
// Writing components to the board's flash: the right commands for NOR, NAND and
// eMMC, with retries of failed writes.

#include <cstdint>

namespace flash {

// Writes a component that lies inside the package file at data_offset. 0 when
// written; -1, or the non-zero result of a failed erase.
int WriteFlashImage(const char* target, const char* source, int32_t partition_size, int32_t kind, uint32_t data_offset,
                    uint32_t data_length, uint32_t flash_offset);

// Writes a whole image file (the debug-mode loader's fetched files).
int WriteFlashFile(const char* target, const char* source, int32_t partition_size, int32_t kind, uint32_t data_offset,
                   uint32_t data_length, uint32_t flash_offset);

inline constexpr int kFlashWriteAttempts = 10;

}  // namespace flash
