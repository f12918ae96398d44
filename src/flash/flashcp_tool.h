#pragma once
// flashcp: copies a byte range of a file onto an MTD flash device at an offset,
// erasing the blocks it covers first and reading the data back afterwards.
//
//   flashcp [-g file_offset] [-l file_length] [-o flash_offset] FILE DEVICE
//
// Progress goes to standard output, errors to standard error. Exit status 0 when
// the copy was verified, 1 after any failure.

#include <cstdint>

namespace flash {

// The options of one flashcp command line. file and device point into argv.
struct FlashcpOptions {
  std::uint32_t file_offset = 0;
  std::uint32_t file_length = 0;  // 0: the size of the file
  std::uint32_t flash_offset = 0;
  const char* file = nullptr;
  const char* device = nullptr;
};

// Reads the options and the two operands; opens nothing. -h, a missing value or an
// unknown option throws ToolFailure with the usage text.
FlashcpOptions ReadFlashcpOptions(int argc, char* argv[]);

// The tool's entry as a row of the tool table; argv[0] is the tool's name.
int FlashcpTool(int argc, char* argv[]);

}  // namespace flash
