#pragma once
// The board's version file and the version report of "-version" / "-innerversion".
//
// The version file is plain text, one entry a line: "PUB:" public version, "NEW:"
// new public version, "INN:" inner version, "BUILD:" build date and time. Each
// value is the first word after its prefix; a later line with the same prefix
// wins; lines are read in pieces of at most 127 characters.

#include <cstddef>
#include <cstdint>

namespace versions {

inline constexpr const char* kProgramVersionPath = "/program/.version";
inline constexpr const char* kRootVersionPath = "/.version";
inline constexpr const char* kUnknownVersion = "Unknown";

// The file read when it exists, and the one read otherwise.
struct VersionFilePaths {
  const char* primary = kProgramVersionPath;
  const char* fallback = kRootVersionPath;
};

inline constexpr std::size_t kVersionTextSize = 128;
inline constexpr std::size_t kBuildDateSize = 12;
inline constexpr std::size_t kBuildTimeSize = 9;

// Filled by ReadVersionFile; the caller initialises it, and a key missing from
// the file keeps the caller's value.
struct DeviceVersions {
  char PubVersion[kVersionTextSize] = {};
  char NewPubVersion[kVersionTextSize] = {};
  char InnerVersion[kVersionTextSize] = {};
  char BuildDate[kBuildDateSize] = {};  // year-month-day
  char BuildTime[kBuildTimeSize] = {};  // hours:minutes:seconds
};

// 0 when the file was read to its end. -1 when it cannot be opened: "open version
// file error" is reported and the three version fields read "Unknown".
int ReadVersionFile(DeviceVersions* versions);
int ReadVersionFile(DeviceVersions* versions, const VersionFilePaths& paths);

// Report kinds.
inline constexpr uint16_t kReportInnerOnly = 0;
inline constexpr uint16_t kReportFull = 20;

// ".YYMMDD" from a build date "year-month-day" (fields that do not scan are 0).
void FormatDateSuffix(const char* build_date, char (&suffix)[16]);

// Prints the report on standard output: for InfoMode 0 the inner version only,
// otherwise the full report with board type and boot loader revision.
void PrintVersionReport(uint16_t info_mode);
void PrintVersionReport(uint16_t info_mode, const VersionFilePaths& paths);

}  // namespace versions
