#pragma once
// A private scratch folder for a unit test, removed with everything in it at the
// end (construction throws when it cannot be made), and a scope that
// points the progress and download status files into it, so that tests reaching
// progress reports never write the product's files under /tmp.

#include <string>

#include "frame/progress_files.h"

namespace testing_support {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return File(name); }

 private:
  std::string path_;
};

class ScopedProgressFiles {
 public:
  explicit ScopedProgressFiles(const ScratchDir& dir);
  ~ScopedProgressFiles();
  ScopedProgressFiles(const ScopedProgressFiles&) = delete;
  ScopedProgressFiles& operator=(const ScopedProgressFiles&) = delete;

 private:
  frame::ProgressFilePaths previous_;
};

}  // namespace testing_support
