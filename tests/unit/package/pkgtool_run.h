#pragma once
// One run of the package tool executable (PKGTOOL_PATH) from a unit test.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "package_test_support.h"

extern char** environ;

namespace package_test {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the package tool with words; its standard output and error are kept in
// files of dir and read back.
inline ToolRun RunPkgtool(const TempDir& dir, const std::vector<std::string>& words) {
  std::vector<std::string> argv_text = {PKGTOOL_PATH};
  argv_text.insert(argv_text.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string out_path = dir.File("tool.out");
  const std::string err_path = dir.File("tool.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ToolRun run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadText(out_path);
  run.err = ReadText(err_path);
  return run;
}

}  // namespace package_test
