#pragma once
// The progress file "/tmp/update_rate.log" and the download status file
// "/tmp/download_stat.log".

#include <cstdint>
#include <string>

namespace frame {

inline constexpr const char* kProgressFile = "/tmp/update_rate.log";
inline constexpr const char* kDownloadStatusFile = "/tmp/download_stat.log";
inline constexpr uint32_t kProgressFailed = 101;

// Where the two files live. The product always uses the paths above; unit tests
// that reach progress reports point them into a private folder.
struct ProgressFilePaths {
  std::string progress = kProgressFile;
  std::string download_status = kDownloadStatusFile;
};
void SetProgressFilePaths(const ProgressFilePaths& paths);
const ProgressFilePaths& CurrentProgressFilePaths();

// Resets the download counters to "started" and writes "Stat:1,DownladRate:0".
// 0, -3 when the file cannot be opened, -6 when it cannot be written.
int InitDownloadStatus();
// Writes the current status and rate (under an exclusive lock), then ReportProgress(0).
void WriteDownloadStatus();
// Publishes a milestone: merged with the download rate during an HTTP run, written
// to the progress file, and set in the run state (101: the run failed).
void ReportProgress(uint32_t percentage);
// Writes the percentage into the progress file alone (its open failure is logged).
void WriteProgressFile(uint32_t percentage);
// "rm -rf /tmp/Program.bin /tmp/psResult".
void RemoveDownloadedPackage();
// RemoveDownloadedPackage, then "rm -rf /tmp/update_rate.log".
void RemoveProgressFiles();

}  // namespace frame
