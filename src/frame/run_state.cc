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
  // The progress file's 101 is written and the failure published in one step under
  // the mutex: the watch, which sees the failure only under it, cannot remove the
  // progress files (a failed check) before the 101 is in them, and never sees an
  // interim -1 in place of the code.
  std::lock_guard<std::mutex> lock(state.progress_mutex);
  frame::WriteProgressFile(frame::kProgressFailed);
  if (code != 0) {
    state.error = code;
  } else {
    if (state.error == 0) state.error = -1;
    state.progress = 0;
    state.complete = 0;
  }
}

}  // namespace frame
