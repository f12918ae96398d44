#pragma once
// flash_eraseall: erases a whole MTD device block by block, skipping the blocks the
// driver reports as bad.
//
//   flash_eraseall DEVICE
//
// Progress goes to standard output, errors to standard error. Exit status 0 when
// every good block was erased, 1 after any failure.

namespace flash {

// The tool's entry as a row of the tool table; argv[0] is the tool's name.
int FlashEraseallTool(int argc, char* argv[]);

}  // namespace flash
