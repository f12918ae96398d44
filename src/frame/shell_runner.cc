#include "frame/shell_runner.h"

#include <sys/wait.h>

#include <array>
#include <cstring>

#include "frame/log.h"
#include "frame/shell_quote.h"
#include "platform/services.h"

namespace frame {

namespace {

// Exit codes and signal numbers share the return value: 9 can mean exit code 9 or an end by signal
// 9, and only the report tells them apart.
int RunShellShowing(const char* text, const char* shown) {
  int error = 0;
  int status = platform::Processes().RunShell(text, &error);
  if (status == -1) {
    UPD_REPORT(kModuleUpdate, "system: Failed to execute %s error-%s\n", shown, std::strerror(error));
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    UPD_REPORT(kModuleUpdate, "system: Abnormal signal termination, exit status: %d cmd: %s\n", WTERMSIG(status),
               shown);
    return WTERMSIG(status);
  }
  if (WIFSTOPPED(status)) {
    UPD_REPORT(kModuleUpdate, "system: Process stopped, signal number: %d cmd: %s\n", WSTOPSIG(status), shown);
    return WSTOPSIG(status);
  }
  UPD_REPORT(kModuleUpdate, "system: Process continued, cmd: %s\n", shown);
  return 255;
}

}  // namespace

int RunShellCommand(const char* text) {
  if (text == nullptr) return -1;
  return RunShellShowing(text, text);
}

// Messages print shown and never text, so the two may differ where the real command should not
// appear in the log.
int RunShellCommand(const std::string& text, const std::string& shown) {
  return RunShellShowing(text.c_str(), shown.c_str());
}

// Stops and continues are only reported through the callback; the return value comes from the
// final outcome alone.
int RunArgv(const std::vector<std::string>& argv) {
  auto on_event = [](const platform::ChildEvent& event) {
    if (event.kind == platform::ChildEvent::Kind::kStopped) {
      UPD_REPORT(kModuleUpdate, "%d stopped by signal %d\n", static_cast<int>(event.pid), event.signal);
    } else {
      UPD_REPORT(kModuleUpdate, "%d continued by signal\n", static_cast<int>(event.pid));
    }
  };
  platform::ArgvOutcome outcome = platform::Processes().RunArgv(argv, on_event);
  switch (outcome.kind) {
    case platform::ArgvOutcome::Kind::kExited:
      return outcome.value;
    case platform::ArgvOutcome::Kind::kSignaled:
      UPD_REPORT(kModuleUpdate, "%d killed by signal %d\n", static_cast<int>(outcome.pid), outcome.value);
      return -1;
    case platform::ArgvOutcome::Kind::kSpawnFailed:
      UPD_REPORT(kModuleUpdate, "Failed to vfork %s\n", std::strerror(outcome.error));
      return -1;
    case platform::ArgvOutcome::Kind::kExecFailed:
      // The program could not be started: the child's status is 1.
      UPD_REPORT(kModuleUpdate, "Failed to exe cmd %s\n", std::strerror(outcome.error));
      // The same value as a program that ran and exited with 1; the message is the only
      // difference.
      return 1;
    case platform::ArgvOutcome::Kind::kWaitFailed:
      UPD_REPORT(kModuleUpdate, "Failed to waitpid %s\n", std::strerror(outcome.error));
      return -1;
  }
  return -1;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) text += ' ';
    text += words[i];
  }
  return text;
}

// The joined length counts the single spaces between words. The word count is tested before it is
// raised, so exactly kCommandLineMaxWords words pass and one more is refused.
int CheckCommandLine(const std::vector<std::string>& words) {
  std::string text = JoinWords(words);
  if (text.size() > kCommandLineMaxText) {
    UPD_REPORT(kModuleUpdate, "Invalid argument: cmd len %d\n", static_cast<int>(text.size()));
    return -1;
  }
  std::size_t taken = 0;
  for (const std::string& word : words) {
    if (taken == kCommandLineMaxWords || word.size() > kCommandLineMaxWordLength) {
      UPD_REPORT(kModuleUpdate, "Invalid argument: arg num %d arg len %d\n", static_cast<int>(taken),
                 static_cast<int>(word.size()));
      return -1;
    }
    ++taken;
  }
  return 0;
}

int RunCommandLine(const std::vector<std::string>& words) {
  // This has to come first: the copy below relies on the checked word count and lengths to stay
  // inside the table.
  if (CheckCommandLine(words) != 0) return -1;
  // The word table: 31 slots of 64 bytes, the last one for the end of the vector.
  std::array<std::array<char, kCommandLineMaxWordLength + 1>, kCommandLineMaxWords + 1> table{};
  std::vector<std::string> argv;
  std::size_t taken = 0;
  for (const std::string& word : words) {
    // No terminator is copied; the zeroed table supplies it, and a word of the maximum length
    // still leaves the last byte of its slot zero.
    std::memcpy(table[taken].data(), word.data(), word.size());
    argv.emplace_back(table[taken].data());
    ++taken;
  }
  return RunArgv(argv);
}

namespace {
constexpr const char* kPidScratchFile = "/tmp/psResult";
}  // namespace

int FUNC_CountPid(const char* name) {
  if (name == nullptr) return -1;
  // The command must fit the 256-byte buffer it had on the device; a name that
  // does not fit is refused rather than cut, since a cut name counts another program.
  std::string command = "pidof " + ShellQuote(name) + " > /tmp/psResult";
  if (command.size() > 255) return -1;
  // The redirect writes into a file of this process: whatever stood at the scratch
  // file's path (a link to another file, say) is replaced first.
  if (platform::Files().ClaimFile(kPidScratchFile) != 0) {
    UPD_LOG(kModuleUpdate, "FUNC_CountPid(),open pipeline err");
    return -1;
  }
  RunShellCommand(command);

  std::string line;
  auto result = platform::Processes().ReadFirstLine("cat /tmp/psResult", 499, &line);
  if (result == platform::ProcessControl::PipeResult::kOpenFailed) {
    UPD_LOG(kModuleUpdate, "FUNC_CountPid(),open pipeline err");
    return -1;
  }
  if (result == platform::ProcessControl::PipeResult::kNoLine) {
    UPD_LOG(kModuleUpdate, "fgets psResult file failed");
    return -1;
  }
  int count = line.empty() ? 0 : 1;
  for (char c : line) {
    if (c == ' ') ++count;
  }
  UPD_LOG(kModuleUpdate, "Runing %s count is: %d\n", name, count);
  RunShellCommand("rm -rf /tmp/psResult");
  return count;
}

}  // namespace frame
