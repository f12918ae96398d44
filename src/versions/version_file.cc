#include "versions/version_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "facts/board_facts.h"
#include "frame/log.h"
#include "frame/update_request.h"
#include "platform/file_io.h"

namespace versions {
namespace {

// Lines are read in pieces of at most this many characters.
constexpr int kLinePieceMax = 127;

bool IsBlank(char c) {
  // Includes the newline that fgets leaves at the end of a line, so it never becomes part of a
  // word.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next whitespace-delimited word at or after *cursor, copied into field (cut
// to the field). Moves the cursor past the word; false when there is no word.
template <std::size_t N>
bool TakeWord(const char** cursor, char (&field)[N]) {
  const char* start = *cursor;
  while (*start != '\0' && IsBlank(*start)) ++start;
  // With no word left, field and cursor stay as they were; a bare "PUB:" therefore keeps the
  // earlier value.
  if (*start == '\0') return false;
  const char* end = start;
  while (*end != '\0' && !IsBlank(*end)) ++end;
  std::size_t length = static_cast<std::size_t>(end - start);
  // Leaves room for the final zero byte. The cursor still moves past the whole word, so the
  // cut-off rest is not taken as the next one.
  if (length > N - 1) length = N - 1;
  // Clears what a longer, earlier value would leave behind and supplies the terminator that memcpy
  // does not write.
  std::memset(field, 0, N);
  std::memcpy(field, start, length);
  *cursor = end;
  return true;
}

bool HasPrefix(const char* line, const char* prefix, const char** rest) {
  std::size_t length = std::strlen(prefix);
  // The match is case-sensitive and starts at the first character, so an indented entry is
  // ignored. rest is set only on a match.
  if (std::strncmp(line, prefix, length) != 0) return false;
  *rest = line + length;
  return true;
}

void ScanVersionLine(const char* line, DeviceVersions* versions) {
  const char* rest = nullptr;
  if (HasPrefix(line, "PUB:", &rest)) {
    TakeWord(&rest, versions->PubVersion);
  } else if (HasPrefix(line, "NEW:", &rest)) {
    TakeWord(&rest, versions->NewPubVersion);
  } else if (HasPrefix(line, "INN:", &rest)) {
    TakeWord(&rest, versions->InnerVersion);
  } else if (HasPrefix(line, "BUILD:", &rest)) {
    // The second call goes on where the first stopped: "2024-12-31 10:00:00" fills the date, then
    // the time.
    if (TakeWord(&rest, versions->BuildDate)) TakeWord(&rest, versions->BuildTime);
  }
}

}  // namespace

int ReadVersionFile(DeviceVersions* versions) {
  return ReadVersionFile(versions, VersionFilePaths{});
}

int ReadVersionFile(DeviceVersions* versions, const VersionFilePaths& paths) {
  const char* path = platform::PathExists(paths.primary) ? paths.primary : paths.fallback;
  platform::UniqueFile file(std::fopen(path, "r"));
  if (!file) {
    UPD_REPORT_LINE(frame::kModuleUpdate, "open version file error");
    frame::CopyBounded(versions->PubVersion, kUnknownVersion);
    frame::CopyBounded(versions->NewPubVersion, kUnknownVersion);
    frame::CopyBounded(versions->InnerVersion, kUnknownVersion);
    return -1;
  }
  char piece[kLinePieceMax + 1];
  while (std::fgets(piece, sizeof piece, file.get()) != nullptr) ScanVersionLine(piece, versions);
  return 0;
}

void FormatDateSuffix(const char* build_date, char (&suffix)[16]) {
  int year = 0;
  unsigned char month = 0;
  unsigned char day = 0;
  // Fields are scanned from left to right and the rest stay 0: "2024-12-31" gives ".241231", an
  // empty date ".000000".
  std::sscanf(build_date, "%d-%hhu-%hhu", &year, &month, &day);
  std::snprintf(suffix, sizeof suffix, ".%02d%02hhu%02hhu", year % 100, month, day);
}

void PrintVersionReport(uint16_t info_mode) {
  PrintVersionReport(info_mode, VersionFilePaths{});
}

void PrintVersionReport(uint16_t info_mode, const VersionFilePaths& paths) {
  DeviceVersions versions;
  frame::CopyBounded(versions.PubVersion, kUnknownVersion);
  frame::CopyBounded(versions.NewPubVersion, kUnknownVersion);
  frame::CopyBounded(versions.InnerVersion, kUnknownVersion);
  char board_type[facts::kBoardFactSize];
  char uboot_revision[facts::kBoardFactSize];
  frame::CopyBounded(board_type, facts::kUnknownFact);
  frame::CopyBounded(uboot_revision, facts::kUnknownFact);

  ReadVersionFile(&versions, paths);
  facts::ReadBoardType(board_type);
  facts::ReadUbootRevision(uboot_revision);

  char suffix[16];
  FormatDateSuffix(versions.BuildDate, suffix);
  char new_version[kVersionTextSize];
  frame::CopyBounded(new_version, (std::string(versions.NewPubVersion) + suffix).c_str());

  if (info_mode == kReportInnerOnly) {
    std::printf("Inerversion: %s\n", versions.InnerVersion);
  } else {
    std::printf("Current version: %s\n", versions.PubVersion);
    std::printf("New Pub version: %s\n", new_version);
    std::printf("Inerversion: %s\n", versions.InnerVersion);
    std::printf("Board type: %s\n", board_type);
    std::printf("Uboot version: %s\n", uboot_revision);
    std::printf("Build date: %s %s\n", versions.BuildDate, versions.BuildTime);
  }
  std::fflush(stdout);
}

}  // namespace versions
