/*
 * Both scopes undo in the destructor what their constructor set up, so the progress scope should
 * end before its folder does.
 */
#include "support/scratch_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace testing_support {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "update-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedProgressFiles::ScopedProgressFiles(const ScratchDir& dir) : previous_(frame::CurrentProgressFilePaths()) {
  frame::SetProgressFilePaths({dir.File("update_rate.log"), dir.File("download_stat.log")});
}

ScopedProgressFiles::~ScopedProgressFiles() {
  frame::SetProgressFilePaths(previous_);
}

}  // namespace testing_support
