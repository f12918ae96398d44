#include "entry/update_main.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "entry/tool_table.h"
#include "frame/device_profile.h"
#include "frame/log.h"
#include "frame/progress_files.h"
#include "frame/run_state.h"
#include "frame/shell_runner.h"
#include "frame/update_types.h"
#include "platform/file.h"
#include "platform/services.h"

namespace entry {
namespace {

UpdateStages installed_stages;

// Unrecognised words of the current invocation.
frame::ExtraWords extra_words;

// A request that a still running worker may read after a watch time-out. It is
// never destroyed: the detached worker may use it until the very end of the
// process, past the destructors that exit() runs, and the process's end frees it.
frame::UpdateRequest* abandoned_request = nullptr;

// How long the main thread waits for the closing steps of a finished update.
constexpr unsigned kFinishingWorkerBoundSeconds = 60;

void DefaultPause() {
  platform::SystemClock().SleepSeconds(1);
}

// The reboot shell line of a failed debug-mode load. ("/tmp/reboot" is not in it: no
// step of the tool makes that file, so whatever stood there would be someone else's
// program run as root.)
constexpr const char* kDebugRebootCommand = "sleep 3;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test";

// Files the tool makes are its own: others may read only those given their mode
// explicitly (the log, the progress and download status files).
constexpr mode_t kCreationMask = 077;

// The program's file name, by which runs of the update tool are counted.
const char* ProgramName(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  return slash != nullptr ? slash + 1 : argv0;
}

bool IsPasswordWord(const char* word) {
  return std::strcmp(word, "-p") == 0 || std::strcmp(word, "-password") == 0;
}

void ServeInformationMode(const frame::UpdateRequest& request) {
  switch (request.InfoMode) {
    case frame::kInfoInnerVersion:
    case frame::kInfoVersionAlt:
    case frame::kInfoVersion:
      if (installed_stages.print_version_report != nullptr) installed_stages.print_version_report(request.InfoMode);
      break;
    case frame::kInfoUsage:
      frame::PrintUsage();
      break;
    default:
      break;
  }
  std::fflush(stdout);
}

}  // namespace

void InstallUpdateStages(const UpdateStages& stages) {
  installed_stages = stages;
}
const UpdateStages& InstalledUpdateStages() {
  return installed_stages;
}

int StartDetachedThread(void (*routine)(frame::UpdateRequest*), frame::UpdateRequest* argument) {
  try {
    std::thread(routine, argument).detach();
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

void RebootDevice() {
  for (unsigned pause : {6U, 2U, 1U}) {
    platform::SystemClock().SleepSeconds(pause);
    platform::Processes().Sync();
    platform::Processes().Kill(1, SIGTERM);
  }
  if (FILE* hook = std::fopen("/proc/rmc/test", "w")) {
    std::fputc('r', hook);
    std::fclose(hook);
  }
}

void LogRunStart(int argc, char* argv[], const frame::UpdateRequest& request) {
  // The joined line has room for 511 characters; the rest is cut. The value of a
  // password option is shown as the same six asterisks as the request line.
  std::string line;
  for (int i = 0; i < argc; ++i) {
    bool password_value = i > 0 && IsPasswordWord(argv[i - 1]);
    line += password_value ? "******" : argv[i];
    line += ' ';
  }
  if (line.size() > 511) line.resize(511);
  UPD_REPORT(frame::kModuleUpdate, "Start update process: %s\n", line.c_str());
  UPD_LOG(frame::kModuleUpdate, "TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:%s\n",
          request.TransType, request.UpdateType, request.ForceFlag, request.RemoteAddr, request.UserName, "******");
}

void ReportRunError(int error) {
  UPD_REPORT(frame::kModuleUpdate, "err:%d!\n", error);
}

void ReportRunFailure(int result, uint16_t check_flag) {
  if (check_flag == 0) {
    UPD_REPORT_LINE(frame::kModuleUpdate, "Update failed. System reboot soon...");
  } else {
    UPD_REPORT(frame::kModuleUpdate, "load or update failed!err:%d\n", result);
  }
}

void ReportRebootingSuccess() {
  UPD_REPORT(frame::kModuleUpdate, "Update success. System reboot now...");
}

int WatchRun(void (*pause)()) {
  if (pause == nullptr) pause = DefaultPause;
  UPD_REPORT_LINE(frame::kModuleUpdate, "Begin to start watch!");
  frame::RunState& state = frame::TheRunState();
  int32_t highest = 0;
  int stalls = 0;
  // A child at work (the relaunched update, a flash command) that keeps writing
  // its reports, logs or flash is no stall, whatever the progress shows: a long
  // write holds the progress still. A child that stops writing is one.
  unsigned long long children_wrote = 0;
  bool children_seen = false;
  for (;;) {
    const platform::ProcessControl::ChildWork children = platform::Processes().WorkOfChildren();
    const bool children_working = children.processes > 0 && children_seen && children.counter != children_wrote;
    children_seen = children.processes > 0;
    children_wrote = children.counter;
    {
      std::unique_lock<std::mutex> lock(state.progress_mutex);
      if (state.error != 0) {
        int32_t error = state.error;
        lock.unlock();
        ReportRunError(error);
        return error;
      }
      if (state.complete == 1 || state.progress >= 100) return 0;
      if (state.progress > highest) {
        highest = state.progress;
        stalls = 0;
      } else if (children_working) {
        stalls = 0;
      } else {
        ++stalls;
      }
    }
    pause();
    if (stalls >= kWatchStallPolls) return frame::kResultStalled;
  }
}

int UpdateMain(int argc, char* argv[]) {
  platform::SetCreationMask(kCreationMask);
  extra_words.Clear();
  frame::ResetRunState();
  if (frame::SelectDeviceProfile() != 0) return -1;
  if (argc < 2) {
    frame::PrintUsage();
    return -1;
  }
  if (argv[1][0] != '-') {
    if (ToolHandler handler = FindTool(argv[1])) return handler(argc - 1, argv + 1);
  }

  std::unique_ptr<frame::UpdateRequest> request;
  try {
    request = std::make_unique<frame::UpdateRequest>();
  } catch (const std::bad_alloc&) {
    RebootDevice();
    return frame::kResultNoMemory;
  }

  if (frame::ParseUpdateRequest(argc, argv, request.get(), &extra_words) != 0) {
    if (installed_stages.positional_path == nullptr) return -1;
    // The positional path fetches, extracts and relaunches: beside a running update
    // it would rewrite that update's package and tool, so it is refused before it
    // touches anything.
    if (frame::FUNC_CountPid(ProgramName(argv[0])) > 1) {
      frame::Console("Update is running, please wait.\n");
      return -1;
    }
    return installed_stages.positional_path(request.get(), &extra_words);
  }

  if (request->UpdateType == 0) {
    ServeInformationMode(*request);
    return 0;
  }

  frame::OpenUpdateLog((request->UpdateType & frame::kTypeFirstPass) != 0);

  if (installed_stages.relocate_self != nullptr && installed_stages.relocate_self(argv) != 0) {
    request.reset();
    RebootDevice();
    return -1;
  }

  // Counted by the program's file name: a run started by its full path has become
  // "/tmp/memupdate" by now, which a full-path count would no longer find.
  if (frame::FUNC_CountPid(ProgramName(argv[0])) > 1) {
    frame::Console("Update is running, please wait.\n");
    return -1;
  }
  // Only now, alone, does a first pass start a new log: the refused run above has
  // only appended its own lines to the running update's log.
  frame::DropEarlierRuns();

  LogRunStart(argc, argv, *request);

  if (installed_stages.validate_remote != nullptr) {
    int valid = installed_stages.validate_remote(*request);
    if (valid != 0) {
      request.reset();
      frame::CloseUpdateLog();
      return valid;
    }
  }

  int result = 0;
  if (request->DebugFlag == 1) {
    int loaded = installed_stages.debug_loader != nullptr ? installed_stages.debug_loader(request.get()) : -1;
    if (loaded != 0) {
      UPD_REPORT_LINE(frame::kModuleUpdate, "load or update failed!");
      std::fflush(stdout);
      request.reset();
      frame::CloseUpdateLog();
      frame::RemoveProgressFiles();
      frame::RunShellCommand(kDebugRebootCommand);
      return loaded;
    }
  } else {
    // The progress mutex is statically initialised and cannot fail to be ready.
    if (installed_stages.worker == nullptr || StartDetachedThread(installed_stages.worker, request.get()) != 0) {
      UPD_REPORT_LINE(frame::kModuleUpdate, "load or update failed!");
      std::fflush(stdout);
      request.reset();
      frame::CloseUpdateLog();
      RebootDevice();
      return -1;
    }
    result = WatchRun(installed_stages.watch_pause);
    if (result == 0) frame::WaitForFinishingWorker(kFinishingWorkerBoundSeconds);
    if (result != 0) {
      ReportRunFailure(result, request->CheckFlag);
      std::fflush(stdout);
      if (request->CheckFlag == 0) {
        request->RebootFlag = 1;
      } else {
        request->RebootFlag = 0;
        frame::RemoveProgressFiles();
      }
    }
  }

  if (installed_stages.unlock_nor != nullptr) installed_stages.unlock_nor(result);
  if (result == 0 && installed_stages.report_summary != nullptr) installed_stages.report_summary(*request);

  if (request->RebootFlag == 1 && request->CheckFlag == 0) {
    if (result == 0) {
      ReportRebootingSuccess();
      std::fflush(stdout);
    }
    RebootDevice();
  }

  if (result == frame::kResultStalled) {
    // The worker may still run and log: its request and the log stay to the end
    // of the process.
    abandoned_request = request.release();
    return result;
  }
  request.reset();
  frame::CloseUpdateLog();
  return result;
}

}  // namespace entry
