/*
 * Gives the fuzz targets a temporary folder, file helpers and word splitters. Setup must come
 * before any scratch path is built, because the folder name lives in one shared string that stays
 * empty until then. Fuzzer bytes go through SplitWords into an ArgVector to become a command line,
 * or through WriteFile to become an input file. ShellWords and WhiteSpaceWords work the other way,
 * taking text apart so that a target can compare it with the words it expects.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/file.h"
#include "platform/services.h"
#include "support/fake_mtd.h"
#include "support/fake_platform.h"

namespace fuzzing {
namespace {

// Setup calls this before it registers RemoveScratch, so the string is built first and is still
// alive when the exit handler reads it.
std::string& Scratch() {
  static std::string dir;
  return dir;
}

void RemoveScratch() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing during exit.
  if (!Scratch().empty()) std::filesystem::remove_all(Scratch(), ignored);
}

// A folder in memory when the machine has one: every execution writes files.
std::string ScratchParent() {
  // A TMPDIR that is set but empty counts as unset.
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  struct stat status {};
  if (::stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode) && ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return "/tmp";
}

}  // namespace

void Setup() {
  if (!Scratch().empty()) return;
  std::string pattern = ScratchParent() + "/update-fuzz.XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
  // afterwards. On failure Scratch() stays empty.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  Scratch() = pattern;
  std::atexit(RemoveScratch);

  // Safety net for the whole process: a code path that would start a command,
  // sleep or send a device request meets a fake. Targets that inspect the fakes
  // install their own for one execution on top of these.
  static testing_support::FakeProcesses processes;
  // The fakes are static because their addresses are installed and must stay valid after Setup
  // returns.
  static testing_support::FakeClock clock;
  static testing_support::FakeMtd devices;
  platform::InstallProcesses(&processes);
  platform::InstallClock(&clock);
  platform::InstallDevices(&devices);
}

const std::string& ScratchDir() {
  return Scratch();
}

std::string ScratchPath(std::string_view name) {
  std::string path = Scratch();
  path += '/';
  path += name;
  return path;
}

void WriteFile(const std::string& path, const void* data, std::size_t size) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) throw std::runtime_error("cannot create " + path);
  const auto* bytes = static_cast<const char*>(data);
  // write may take fewer bytes than asked, so the loop continues from where it stopped. With size
  // 0 the file is just left empty.
  while (size > 0) {
    ssize_t written = ::write(fd.get(), bytes, size);
    if (written <= 0) throw std::runtime_error("cannot write " + path);
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return bytes;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return bytes;
  bytes.resize(static_cast<std::size_t>(status.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  // Drops the unread tail when the file gave fewer bytes than fstat reported.
  bytes.resize(done);
  return bytes;
}

std::vector<std::string> SplitWords(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  std::string word;
  bool open = false;
  for (std::size_t i = 0; i < size; ++i) {
    // Two zero bytes in a row give an empty word: "a", 0, 0, "b" becomes "a", "", "b".
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
      open = false;
    } else {
      word.push_back(static_cast<char>(data[i]));
      open = true;
    }
  }
  if (open) words.push_back(word);
  return words;
}

ArgVector::ArgVector(std::vector<std::string> words) : words_(std::move(words)) {
  pointers_.reserve(words_.size() + 1);
  // The loop must bind by reference: these pointers lead into the strings of words_, which must
  // not change afterwards.
  for (std::string& word : words_) pointers_.push_back(word.data());
  pointers_.push_back(nullptr);
}

std::optional<std::vector<std::string>> ShellWords(std::string_view text) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '/' || c == ':' || c == '+' || c == ',' || c == '@' || c == '%' || c == '=';
  };
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word: x;'' gives "x", ";" and "".
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      const std::size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i + 1, end - i - 1));
      in_word = true;
      // Resumes after the closing quote, so adjoining pieces join: a'b c'\;d is the single word
      // "ab c;d".
      i = end;
    } else if (c == '\\') {
      // A shell drops a backslash and line end together, so no literal character would result.
      if (i + 1 >= text.size() || text[i + 1] == '\n') return std::nullopt;
      word.push_back(text[++i]);
      in_word = true;
    } else if (c == ' ' || c == ';') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      if (c == ';') words.emplace_back(";");
    } else if (plain(c)) {
      word.push_back(c);
      in_word = true;
    } else {
      return std::nullopt;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::vector<std::string> WhiteSpaceWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      // Runs of white space give no empty words, unlike zero bytes in SplitWords.
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

}  // namespace fuzzing
