#pragma once
// Shared pieces of the fuzz targets: a private scratch folder for the files a
// target hands to the code under test, fakes of the platform layer so that no
// command, sleep or device request reaches this machine, and small helpers to turn
// fuzzer bytes into files and argument vectors.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzing {

// Called once from LLVMFuzzerInitialize: creates the scratch folder (removed at
// exit) and installs process-wide fakes of processes, clock and devices.
void Setup();

// The scratch folder, an absolute path without a final slash.
const std::string& ScratchDir();
// ScratchDir() + "/" + name.
std::string ScratchPath(std::string_view name);

// Replaces the file at path with exactly these bytes.
void WriteFile(const std::string& path, const void* data, std::size_t size);
inline void WriteFile(const std::string& path, std::string_view text) {
  WriteFile(path, text.data(), text.size());
}

// The bytes of the file at path (empty when it cannot be read).
std::vector<std::uint8_t> ReadFile(const std::string& path);

// Words of a command line: the bytes split at every zero byte (a trailing zero
// byte ends the last word; an empty input gives no words).
std::vector<std::string> SplitWords(const std::uint8_t* data, std::size_t size);

// An argv-style vector over owned copies of the words, with argv[argc] null.
class ArgVector {
 public:
  explicit ArgVector(std::vector<std::string> words);
  ArgVector(const ArgVector&) = delete;
  ArgVector& operator=(const ArgVector&) = delete;
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// How a POSIX shell splits a simple command text: single-quoted parts are
// literal, a backslash outside quotes takes the next character literally, spaces
// separate words and ";" is a word of its own. Any other character that the shell
// would interpret (expansions, other quotes, redirections, pipes, globs, comments,
// line ends) makes the result empty: a value reached the shell unquoted.
std::optional<std::vector<std::string>> ShellWords(std::string_view text);

// Aborts (a finding) when a fixed text field holds no terminator within its size.
template <std::size_t N>
void RequireTerminated(const char (&text)[N]) {
  if (strnlen(text, N) == N) std::abort();
}

// Words of text as the update tool splits its relaunch words (at white space).
std::vector<std::string> WhiteSpaceWords(std::string_view text);

}  // namespace fuzzing
