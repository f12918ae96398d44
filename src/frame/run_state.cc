#include "frame/run_state.h"

#include <chrono>

#include "frame/progress_files.h"

namespace frame {

RunState& TheRunState() {
  static RunState state;
  return state;
}

void ResetRunState() {
  RunState& state = TheRunState();
  std::lock_guard<std::mutex> lock(state.progress_mutex);
  state.download = DownloadStats{};
  state.error = 0;
  state.progress = 0;
  state.complete = 0;
}

void WorkerFinishing() {
  RunState& state = TheRunState();
  std::lock_guard<std::mutex> lock(state.progress_mutex);
  state.worker_finishing = true;
}

void WorkerFinished() {
  RunState& state = TheRunState();
  {
    std::lock_guard<std::mutex> lock(state.progress_mutex);
    state.worker_finishing = false;
  }
  state.worker_finished.notify_all();
}

void WaitForFinishingWorker(unsigned bound_seconds) {
  RunState& state = TheRunState();
  std::unique_lock<std::mutex> lock(state.progress_mutex);
  state.worker_finished.wait_for(lock, std::chrono::seconds(bound_seconds), [&] { return !state.worker_finishing; });
}

void FailRun(int code) {
  RunState& state = TheRunState();
  // The code is in place before progress 101 is published, so that a watch poll
  // between the two never sees the interim -1 of the failed progress report.
  if (code != 0) {
    std::lock_guard<std::mutex> lock(state.progress_mutex);
    state.error = code;
  }
  acquisition::ReportProgress(101);
  if (code == 0) {
    std::lock_guard<std::mutex> lock(state.progress_mutex);
    state.progress = 0;
    state.complete = 0;
  }
}

}  // namespace frame
