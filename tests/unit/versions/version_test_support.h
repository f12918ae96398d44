#pragma once
// Temporary version files and a captured update log for the version tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "frame/log.h"
#include "versions/version_file.h"

namespace versions {

class TempVersionFiles {
 public:
  TempVersionFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "versions-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = pattern;
    primary_ = dir_ + "/program.version";
    fallback_ = dir_ + "/root.version";
    log_ = dir_ + "/update.log";
  }
  ~TempVersionFiles() {
    frame::CloseUpdateLog();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TempVersionFiles(const TempVersionFiles&) = delete;
  TempVersionFiles& operator=(const TempVersionFiles&) = delete;

  void WritePrimary(const std::string& text) const { Write(primary_, text); }
  void WriteFallback(const std::string& text) const { Write(fallback_, text); }
  VersionFilePaths paths() const { return VersionFilePaths{primary_.c_str(), fallback_.c_str()}; }

  // Opens the update log in the temporary directory; Log() reads it back.
  void OpenLog() const { frame::OpenUpdateLogAt(log_.c_str()); }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  const std::string& dir() const { return dir_; }

 private:
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  std::string dir_;
  std::string primary_;
  std::string fallback_;
  std::string log_;
};

}  // namespace versions
