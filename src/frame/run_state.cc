#include "frame/run_state.h"

#include <chrono>

#include "acquisition/progress_files.h"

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
  acquisition::ReportProgress(101);
  RunState& state = TheRunState();
  std::lock_guard<std::mutex> lock(state.progress_mutex);
  if (code != 0) {
    state.error = code;
  } else {
    state.progress = 0;
    state.complete = 0;
  }
}

}  // namespace frame
