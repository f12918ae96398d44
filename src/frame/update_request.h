#pragma once
// The update request: the parsed command line of the update tool, and the
// encoders that turn it back into words for a relaunch.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace frame {

struct UpdateRequest {
  uint16_t UpdateType = 0;
  uint16_t InfoMode = 0;
  uint16_t TransType = 0;
  uint16_t ForceFlag = 0;
  uint16_t RebootFlag = 0;
  uint16_t DebugFlag = 0;
  uint16_t PathFlag = 0;
  uint16_t CheckFlag = 0;
  char RemoteAddr[32] = {};
  char UserName[32] = {};
  char Password[32] = {};
  char LocalPath[512] = {};
  char CloudUrl[256] = {};
};

inline constexpr std::size_t kExtraWordsSize = 512;

// Unrecognised words, each followed by one space; consumed by the positional path.
struct ExtraWords {
  char text[kExtraWordsSize] = {};
  bool overflowed = false;
  void Clear() {
    std::memset(text, 0, sizeof text);
    overflowed = false;
  }
};

// Copies at most size - 1 characters of source into the zero-filled destination.
template <std::size_t N>
void CopyBounded(char (&destination)[N], const char* source) {
  std::memset(destination, 0, N);
  if (source != nullptr) std::memcpy(destination, source, strnlen(source, N - 1));
}

// Returns 0 when every word was recognised, -1 when a count rule failed, a
// value-taking word had no value, or a word went to ExtraWords.
int ParseUpdateRequest(int argc, const char* const argv[], UpdateRequest* request, ExtraWords* extra);

void PrintUsage();

// Type word of one update type ("uImage ", "all ", ...), appended to text.
void AppendTypeWord(uint32_t type, int fallback_flag, std::string* text);
// " -f" when force is 1, then " -r" when reboot is 1, else " -w".
void AppendForceReboot(uint16_t force, uint16_t reboot, std::string* text);
// The words of every component of a type mask: "all " for the board's full set,
// then one word per further component ("all uboot ", "uImage program ").
void AppendComponentWords(uint32_t type, std::string* text);
// Every component word a request takes ("uImage", "program", ..., "all"), separated
// by ", ", in the order of the parser's table.
std::string ComponentWordList();
// The words that the positional path hands to the package's update tool: the
// components, "-check" for a check, "-f", "-w", then the unrecognised words.
void BuildRelaunchWords(const UpdateRequest& request, const ExtraWords& extra, std::string* text);

// Remote package name and local package path of a request (512-byte texts).
struct PackageNames {
  std::string remote;
  std::string local;
};
PackageNames MakePackageNames(const UpdateRequest& request);

}  // namespace frame
