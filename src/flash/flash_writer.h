#pragma once
// Writing components to the board's flash: the right commands for NOR, NAND and
// eMMC, each write bounded by where it lands before anything is erased, read back
// after it and retried from an erased partition when it did not land.

#include <cstdint>

#include "flash/write_plan.h"
#include "frame/expected_bytes.h"

namespace flash {

// Writes a component that lies inside the package file at data_offset. 0 when
// written and read back as `expected`; -1, or the non-zero result of a failed
// erase. `expected`: the bytes the package check verified; nullptr (a caller with
// nothing checked) holds the read-back to the package file as it is.
int WriteFlashImage(const char* target, const char* source, int32_t partition_size, int32_t kind, uint32_t data_offset,
                    uint32_t data_length, uint32_t flash_offset, frame::ExpectedBytes* expected);

// Writes a whole image file (the debug-mode loader's fetched files); nullptr
// `expected` reads back against the file.
int WriteFlashFile(const char* target, const char* source, int32_t partition_size, int32_t kind, uint32_t data_offset,
                   uint32_t data_length, uint32_t flash_offset, frame::ExpectedBytes* expected = nullptr);

// The root file-system words of the kernel command line, asked now.
RootFacts ReadRootFacts();

inline constexpr int kFlashWriteAttempts = 10;

}  // namespace flash
