#pragma once
// The three ways the update tool runs other programs, and the process counter.

#include <string>
#include <vector>

namespace frame {

// Limits of the word table of RunCommandLine.
inline constexpr std::size_t kCommandLineMaxWords = 30;
inline constexpr std::size_t kCommandLineMaxWordLength = 63;
inline constexpr std::size_t kCommandLineMaxText = 511;

// "/bin/sh" "-c" text. Exit status 0..255, the signal number when killed, -1 when
// the text is null or the child could not be created or waited for.
int RunShellCommand(const char* text);
inline int RunShellCommand(const std::string& text) {
  return RunShellCommand(text.c_str());
}
// The same, with every message showing `shown` in place of the text: for commands
// that carry a secret (the ftp password), which no message may show.
int RunShellCommand(const std::string& text, const std::string& shown);

// Runs argv[0] (absolute or relative path, no PATH search). Exit status 0..255;
// -1 when killed by a signal or the child could not be created or waited for; 1
// when the program could not be started.
int RunArgv(const std::vector<std::string>& argv);

// Checks the words against the word table (30 words of at most 63 characters,
// joined text below 512 characters) and runs them with RunArgv; -1 when refused.
int RunCommandLine(const std::vector<std::string>& words);

// The check of RunCommandLine alone: 0 when the words fit the word table, -1 (with
// the same report) when RunCommandLine would refuse them. For callers that must
// know a command can run before they do something that cannot be undone.
int CheckCommandLine(const std::vector<std::string>& words);

// The words joined by single spaces: the text that messages show for a command.
std::string JoinWords(const std::vector<std::string>& words);

// Number of running processes of that program name; -1 when it cannot be told.
int FUNC_CountPid(const char* name);

}  // namespace frame
