#include "frame/progress_files.h"

#include <cstdio>
#include <string>

#include "frame/log.h"
#include "frame/run_state.h"
#include "frame/shell_runner.h"
#include "platform/file_io.h"

namespace frame {
namespace {

using frame::kModuleUpdate;

// The spelling DownladRate must stay the same here and in the fscanf format of ReportProgress,
// which reads this line back.
std::string StatusLine(uint32_t status, uint32_t rate) {
  char line[64];
  std::snprintf(line, sizeof line, "Stat:%u,DownladRate:%u", status, rate);
  return line;
}

ProgressFilePaths& Paths() {
  static ProgressFilePaths paths;
  return paths;
}

// Both files lie in "/tmp": each write makes its file afresh (whatever stood there,
// a planted link or another user's file, is replaced, never written through). The
// recorder's management processes read them, so they are readable by all, and
// writable by root only.
constexpr mode_t kSharedFileMode = 0644;

platform::UniqueFd OpenShared(const std::string& path, int flags) {
  platform::UniqueFd fd(platform::OpenCreatedFile(path.c_str(), flags, kSharedFileMode));
  if (fd) platform::SetFileMode(fd.get(), kSharedFileMode);
  return fd;
}

platform::UniqueFd OpenStatusFile() {
  return OpenShared(Paths().download_status, O_WRONLY | O_SYNC);
}

bool WriteAll(int fd, const std::string& text) {
  return platform::WriteFully(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

// No lock covers the paths, so they have to be set before another thread reports.
void SetProgressFilePaths(const ProgressFilePaths& paths) {
  Paths() = paths;
}
const ProgressFilePaths& CurrentProgressFilePaths() {
  return Paths();
}

int InitDownloadStatus() {
  frame::RunState& state = frame::TheRunState();
  {
    std::lock_guard<std::mutex> lock(state.progress_mutex);
    // This also empties url, so ReportProgress treats the run as not HTTP until url is filled
    // again.
    state.download = frame::DownloadStats{};
    state.download.status = frame::kDownloadStarted;
  }
  platform::UniqueFd fd = OpenStatusFile();
  if (!fd) {
    UPD_REPORT(kModuleUpdate, "failed to open");
    return -3;
  }
  if (!WriteAll(fd.get(), StatusLine(frame::kDownloadStarted, 0))) {
    UPD_REPORT(kModuleUpdate, "failed to write");
    return -6;
  }
  return 0;
}

void WriteDownloadStatus() {
  frame::RunState& state = frame::TheRunState();
  std::string line;
  {
    std::lock_guard<std::mutex> lock(state.progress_mutex);
    line = StatusLine(state.download.status, state.download.rate);
  }
  platform::UniqueFd fd = OpenStatusFile();
  if (!fd) {
    UPD_REPORT(kModuleUpdate, "failed to open");
    return;
  }
  if (platform::LockExclusive(fd.get()) == 0) {
    if (!WriteAll(fd.get(), line)) {
      UPD_REPORT(kModuleUpdate, "failed to write");
      platform::Unlock(fd.get());
      return;
    }
    platform::Unlock(fd.get());
  }
  fd.Reset();
  ReportProgress(0);
}

void WriteProgressFile(uint32_t percentage) {
  platform::UniqueFd fd = OpenShared(Paths().progress, O_WRONLY);
  if (!fd) {
    UPD_LOG(kModuleUpdate, "failed to open %s fd %d \n", Paths().progress.c_str(), fd.get());
  } else {
    std::string text = std::to_string(percentage);
    WriteAll(fd.get(), text);
  }
}

void ReportProgress(uint32_t percentage) {
  frame::RunState& state = frame::TheRunState();
  bool http_run;
  {
    std::lock_guard<std::mutex> lock(state.progress_mutex);
    http_run = state.download.url[0] != '\0';
  }
  if (percentage <= 100 && http_run) {
    uint32_t status = 0;
    uint32_t rate = 0;
    if (!platform::FactsAt(Paths().download_status.c_str())) {
      status = frame::kDownloadFailed;
    } else {
      platform::UniqueFile file(std::fopen(Paths().download_status.c_str(), "r"));
      if (!file) {
        UPD_REPORT(kModuleUpdate, "failed to open");
        status = frame::kDownloadUnreadable;
      } else if (std::fscanf(file.get(), "Stat:%u,DownladRate:%u", &status, &rate) < 2) {
        // A value that does not scan keeps its 0.
      }
    }
    if (status > frame::kDownloadStarted) {
      UPD_REPORT(kModuleUpdate, "Download failed err is[%u]\n", status);
      frame::RunShellCommand("rm -rf /tmp/Program.bin /tmp/download_stat.log");
      percentage = kProgressFailed;
    } else {
      percentage = (percentage + rate) / 2;
    }
  }

  WriteProgressFile(percentage);

  std::lock_guard<std::mutex> lock(state.progress_mutex);
  if (percentage == kProgressFailed) {
    if (state.error == 0) state.error = -1;  // a code set by FailRun stays
  } else {
    state.progress = static_cast<int32_t>(percentage);
    state.complete = 0;
  }
}

void RemoveDownloadedPackage() {
  frame::RunShellCommand("rm -rf /tmp/Program.bin /tmp/psResult");
}

void RemoveProgressFiles() {
  RemoveDownloadedPackage();
  frame::RunShellCommand("rm -rf /tmp/update_rate.log");
}

}  // namespace frame
