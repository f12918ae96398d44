/*
 * Process calls are logged first and then answered from scripts, without starting anything. Shell
 * texts and argument vectors take their exit status from separate maps, and the after hooks run
 * last, so a hook finds its own command already in the log.
 */
#include "support/fake_platform.h"

#include <cerrno>

#include "frame/shell_runner.h"

namespace testing_support {
namespace {

// The last status is never removed: {1, 0} answers 1 once, then 0 on every later run.
int NextStatus(std::map<std::string, std::vector<int>>& scripts, const std::string& key) {
  auto found = scripts.find(key);
  if (found == scripts.end() || found->second.empty()) return 0;
  int status = found->second.front();
  if (found->second.size() > 1) found->second.erase(found->second.begin());
  return status;
}

}  // namespace

int FakeProcesses::RunShell(const char* text, int* /*error*/) {
  shell_commands.emplace_back(text);
  const int status = NextStatus(shell_exit, text);
  if (after_shell) after_shell(text, status);
  // Status 3 becomes 0x300, which WEXITSTATUS turns back into 3; the hook gets the plain 3.
  return status << 8;  // a wait status of a normal exit
}

platform::ArgvOutcome FakeProcesses::RunArgv(const std::vector<std::string>& argv,
                                             const std::function<void(const platform::ChildEvent&)>&) {
  argv_commands.push_back(argv);
  platform::ArgvOutcome outcome;
  outcome.kind = platform::ArgvOutcome::Kind::kExited;
  outcome.value = NextStatus(argv_exit, frame::JoinWords(argv));
  outcome.pid = 4242;
  if (after_argv) after_argv(argv, outcome.value);
  return outcome;
}

int FakeProcesses::SystemCall(const char* text) {
  system_calls.emplace_back(text);
  return 0;
}

platform::ProcessControl::PipeResult FakeProcesses::ReadFirstLine(const char* command, std::size_t max_chars,
                                                                  std::string* line) {
  // The prefix tells pipes from RunShell texts in the shared log; `pipe_lines` is keyed without
  // it.
  shell_commands.emplace_back(std::string("pipe:") + command);
  auto found = pipe_lines.find(command);
  if (found == pipe_lines.end()) return PipeResult::kNoLine;
  *line = found->second.substr(0, max_chars);
  return PipeResult::kLine;
}

int FakeProcesses::ExecReplace(const char* path, char* const /*argv*/[]) {
  execs.emplace_back(path);
  // A real exec returns only on failure, so callers continue on their failure path.
  return -1;
}

int FakeProcesses::Kill(pid_t pid, int signal) {
  kills.emplace_back(pid, signal);
  return 0;
}

int FakeFileSystem::FileSystemType(const char* path, long* type) {
  if (missing_paths.count(path) != 0) {
    errno = ENOENT;
    return -1;
  }
  return FileSystem::FileSystemType(path, type);
}

}  // namespace testing_support
