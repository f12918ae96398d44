#pragma once
// The state that the update worker and the main thread's watch share.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "frame/result_code.h"

namespace frame {

// Download statistics of an HTTP fetch, mirrored in the download status file.
struct DownloadStats {
  double total = 0;
  double received = 0;
  uint32_t rate = 0;
  uint32_t status = 0;
  char url[256] = {};
  char file[128] = {};
};

// Download status codes.
inline constexpr uint32_t kDownloadRunning = 0;
inline constexpr uint32_t kDownloadStarted = 1;
inline constexpr uint32_t kDownloadTooSmall = 2;
inline constexpr uint32_t kDownloadFailed = 4;
inline constexpr uint32_t kDownloadUnreadable = 5;

struct RunState {
  // Guards error, progress and complete (and the download counters). Usable from
  // process start: the debug loader reports progress without a worker.
  std::mutex progress_mutex;
  int32_t error = 0;
  int32_t progress = 0;
  int32_t complete = 0;
  DownloadStats download;
  // The running system was already prepared (services stopped) in this process.
  int32_t environment_prepared = 0;
  // A worker running its closing steps, and the signal of their end.
  bool worker_finishing = false;
  std::condition_variable worker_finished;
};

RunState& TheRunState();

// Clears the download statistics, error, progress and completion flag.
void ResetRunState();

// Marks the run failed: progress 101, then the error value set to code (or, for
// code 0, progress and completion flag cleared with the error value left at -1).
void FailRun(int code);

// The closing steps of a finished update (record, clean-up) run after the worker
// has published 100; the main thread waits for them before the process ends.
void WorkerFinishing();
void WorkerFinished();
// Waits until a finishing worker has finished, at most bound_seconds; returns at
// once when no worker is finishing.
void WaitForFinishingWorker(unsigned bound_seconds);

}  // namespace frame
