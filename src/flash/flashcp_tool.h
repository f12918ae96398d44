#pragma once
// flashcp: copies a byte range of a file onto an MTD flash device at an offset,
// erasing the blocks it covers first and reading the data back afterwards.
//
//   flashcp [-g file_offset] [-l file_length] [-o flash_offset] FILE DEVICE
//
// Progress goes to standard output, errors to standard error. Exit status 0 when
// the copy was verified, 1 after any failure.

namespace flash {

// The tool's entry as a row of the tool table; argv[0] is the tool's name.
int FlashcpTool(int argc, char* argv[]);

}  // namespace flash
