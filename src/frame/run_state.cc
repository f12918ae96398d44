#include "frame/run_state.h"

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
