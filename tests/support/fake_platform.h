#pragma once
// Fakes of the platform services for unit tests.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/services.h"

namespace testing_support {

// Records every sleep and answers a fixed local time.
class FakeClock : public platform::Clock {
 public:
  void SleepSeconds(unsigned seconds) override { sleeps.push_back(seconds * 1000U); }
  void SleepMillis(unsigned millis) override { sleeps.push_back(millis); }
  platform::LocalTime Now() override { return now; }

  std::vector<unsigned> sleeps;  // in milliseconds
  platform::LocalTime now{2024, 3, 5, 7, 8, 9};
};

// Records every command and answers scripted results. Shell texts and argument
// vectors that no script names succeed with status 0; first lines of pipes come
// from `pipe_lines`.
class FakeProcesses : public platform::ProcessControl {
 public:
  int RunShell(const char* text, int* error) override;
  platform::ArgvOutcome RunArgv(const std::vector<std::string>& argv,
                                const std::function<void(const platform::ChildEvent&)>& on_event) override;
  int SystemCall(const char* text) override;
  PipeResult ReadFirstLine(const char* command, std::size_t max_chars, std::string* line) override;
  int ExecReplace(const char* path, char* const argv[]) override;
  int Kill(pid_t pid, int signal) override;
  void Sync() override { ++syncs; }
  // The descendants' work by call number (from 0); none when unset.
  ChildWork WorkOfChildren() override { return child_work ? child_work(child_work_calls++) : ChildWork{}; }
  std::function<ChildWork(int)> child_work;
  int child_work_calls = 0;

  // Exit statuses for shell texts, consumed one per run (the last one repeats).
  std::map<std::string, std::vector<int>> shell_exit;
  // Exit statuses for argument vectors by their joined text, consumed likewise.
  std::map<std::string, std::vector<int>> argv_exit;
  std::map<std::string, std::string> pipe_lines;
  // Called after each argument vector and shell text with its exit status (the
  // simulated flash moves the data of the flash programs there).
  std::function<void(const std::vector<std::string>&, int)> after_argv;
  std::function<void(const std::string&, int)> after_shell;

  std::vector<std::string> shell_commands;
  std::vector<std::vector<std::string>> argv_commands;
  std::vector<std::string> system_calls;
  std::vector<std::pair<pid_t, int>> kills;
  std::vector<std::string> execs;
  int syncs = 0;
};

// Records the files claimed and removed for other programs (touching none), and
// answers the real file system types except for `missing_paths`; links are read
// for real.
class FakeFileSystem : public platform::FileSystem {
 public:
  // Fails with ENOENT for `missing_paths`, otherwise the real statfs.
  int FileSystemType(const char* path, long* type) override;
  int ClaimFile(const char* path) override {
    claimed_files.emplace_back(path);
    return 0;
  }
  int RemoveFile(const char* path) override {
    removed_files.emplace_back(path);
    return 0;
  }
  // Every file is a private one, with the status of `file_status` (zero when not
  // named), except the `foreign_files`.
  bool PrivateFileStatus(const char* path, struct stat* info) override {
    if (foreign_files.count(path) != 0) return false;
    auto named = file_status.find(path);
    *info = named != file_status.end() ? named->second : (struct stat){};
    return true;
  }
  bool SelfStatus(struct stat* info) override {
    *info = self_status;
    return true;
  }
  int MakeFreshFolder(const char* path, mode_t) override {
    fresh_folders.emplace_back(path);
    return 0;
  }
  std::vector<std::string> fresh_folders;

  std::set<std::string> missing_paths;
  std::set<std::string> foreign_files;
  std::map<std::string, struct stat> file_status;
  struct stat self_status = [] {
    struct stat status {};
    status.st_ino = 1;  // not the zero status of the files
    return status;
  }();
  std::vector<std::string> claimed_files;
  std::vector<std::string> removed_files;
};

}  // namespace testing_support
