/*
 * Gives each test its own scratch directory with paths for a primary file, a fallback file and an
 * update log. No file exists until a Write method or OpenLog is called, so a test picks the case
 * it needs by what it writes.
 */
#pragma once
// Temporary version files and a captured update log for the version tests.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "frame/log.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"
#include "versions/version_file.h"

namespace versions {

class TempVersionFiles {
 public:
  TempVersionFiles() = default;
  // Runs before the members are destroyed, so the log is closed while the scratch directory object
  // still exists.
  ~TempVersionFiles() { frame::CloseUpdateLog(); }
  TempVersionFiles(const TempVersionFiles&) = delete;
  TempVersionFiles& operator=(const TempVersionFiles&) = delete;

  void WritePrimary(const std::string& text) const { Write(primary_, text); }
  void WriteFallback(const std::string& text) const { Write(fallback_, text); }
  VersionFilePaths paths() const { return VersionFilePaths{primary_.c_str(), fallback_.c_str()}; }

  // Opens the update log in the temporary directory; Log() reads it back.
  void OpenLog() const { frame::OpenUpdateLogAt(log_.c_str()); }
  std::string Log() const { return testing_support::ReadFileText(log_); }
  const std::string& dir() const { return dir_; }

 private:
  static void Write(const std::string& path, const std::string& text) {
    // The stream closes on return, so the text is flushed before a reader opens the file.
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  // Must stay the first member, because the paths below are initialized from it in declaration
  // order.
  testing_support::ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
  const std::string primary_ = scratch_ / "program.version";
  const std::string fallback_ = scratch_ / "root.version";
  const std::string log_ = scratch_ / "update.log";
};

}  // namespace versions
