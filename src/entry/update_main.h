#pragma once
// The update tool's entry: dispatch, request, information modes, log, relocation,
// single instance, and one update run watched to its end.

#include <cstdint>

#include "frame/update_request.h"

namespace entry {

// The stages of a run that other subsystems provide. The product installs them
// all (main.cc); tests install their own. A stage left null is skipped.
struct UpdateStages {
  // The pipeline worker; runs on a detached thread and publishes through RunState.
  void (*worker)(frame::UpdateRequest* request) = nullptr;
  // Version report for InfoMode 0 (inner only) or 1/20 (full).
  void (*print_version_report)(uint16_t info_mode) = nullptr;
  // 0 when already relocated; otherwise does not return unless the copy failed.
  int (*relocate_self)(char* argv[]) = nullptr;
  // The positional path for requests with unrecognised words.
  int (*positional_path)(frame::UpdateRequest* request, frame::ExtraWords* extra) = nullptr;
  int (*validate_remote)(const frame::UpdateRequest& request) = nullptr;
  int (*debug_loader)(frame::UpdateRequest* request) = nullptr;
  int (*unlock_nor)(int result) = nullptr;
  void (*report_summary)(const frame::UpdateRequest& request) = nullptr;
  // One watch poll's pause; null: one second.
  void (*watch_pause)() = nullptr;
};

void InstallUpdateStages(const UpdateStages& stages);
const UpdateStages& InstalledUpdateStages();

int UpdateMain(int argc, char* argv[]);

// The main thread's watch over RunState: 0 when the run completed, the error value
// when it failed, -10 after 601 polls without progress.
int WatchRun(void (*pause)());

// The console lines of a run's end: the error the watch found, the failure of an
// update (it reboots) or of a check, and the success of an update that reboots.
void ReportRunError(int error);
void ReportRunFailure(int result, uint16_t check_flag);
void ReportRebootingSuccess();
inline constexpr int kWatchStallPolls = 601;

// Starts routine(argument) on a detached thread; 0, or -1 when it cannot start.
int StartDetachedThread(void (*routine)(frame::UpdateRequest*), frame::UpdateRequest* argument);

// Pauses 6, 2 and 1 seconds, each followed by sync and SIGTERM to process 1, then
// writes "r" into "/proc/rmc/test".
void RebootDevice();

// "Start update process: ..." with the arguments (the password masked), then the
// request line (log only) with six asterisks for the password.
void LogRunStart(int argc, char* argv[], const frame::UpdateRequest& request);

}  // namespace entry
