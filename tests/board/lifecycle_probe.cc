// update_lifecycle_probe: the update tool's real entry and run lifecycle
// (entry::UpdateMain) with a test worker in place of the pipeline. Board scenarios
// install it at a board path and run it like the tool. The worker is chosen by the
// environment variable UPDATE_PROBE_WORKER:
//
//   succeed       publishes the milestones 20 60 65 70 80 85 99 100
//   fail:CODE     FailRun(CODE)
//   check         ends a check: completion flag 1
//   stall         never publishes anything
//   held-fail:CODE  waits until "/tmp/probe.release" exists, then FailRun(CODE)
//   http          an HTTP download that reaches rate 100, then the milestones 20 and 100
//   http-lost     an HTTP download whose status file disappears, then milestone 20
//   none          no worker at all: the run fails before a worker starts
//
// After every step the worker appends the content of the progress file (and, in the
// HTTP modes, of the download status file) to "/tmp/probe.trace", one line each:
// "progress=<text>", "status=<text>", so that a scenario sees every value the files
// held, not only the last.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "entry/update_main.h"
#include "frame/progress_files.h"
#include "frame/run_state.h"

namespace {

constexpr const char* kTrace = "/tmp/probe.trace";

std::string Mode() {
  const char* mode = std::getenv("UPDATE_PROBE_WORKER");
  return mode != nullptr ? mode : "succeed";
}

void Trace(const char* label, const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) {
    text << in.rdbuf();
  } else {
    text << "<missing>";
  }
  std::ofstream(kTrace, std::ios::app) << label << "=" << text.str() << "\n";
}

void Report(uint32_t percentage) {
  frame::ReportProgress(percentage);
  Trace("progress", frame::kProgressFile);
}

void StartHttpDownload() {
  frame::InitDownloadStatus();
  Trace("status", frame::kDownloadStatusFile);
  frame::RunState& state = frame::TheRunState();
  {
    std::lock_guard<std::mutex> lock(state.progress_mutex);
    std::snprintf(state.download.url, sizeof state.download.url, "%s", "http://127.0.0.1/Program.bin");
    state.download.status = frame::kDownloadRunning;
    state.download.rate = 100;
  }
  frame::WriteDownloadStatus();
  Trace("status", frame::kDownloadStatusFile);
  Trace("progress", frame::kProgressFile);
}

void Worker(frame::UpdateRequest* /*request*/) {
  const std::string mode = Mode();
  if (mode == "succeed") {
    for (uint32_t milestone : {20U, 60U, 65U, 70U, 80U, 85U, 99U, 100U}) Report(milestone);
  } else if (mode.rfind("fail:", 0) == 0) {
    frame::FailRun(std::atoi(mode.c_str() + 5));
    Trace("progress", frame::kProgressFile);
  } else if (mode.rfind("held-fail:", 0) == 0) {
    while (::access("/tmp/probe.release", F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    frame::FailRun(std::atoi(mode.c_str() + 10));
  } else if (mode == "check") {
    frame::RunState& state = frame::TheRunState();
    std::lock_guard<std::mutex> lock(state.progress_mutex);
    state.complete = 1;
  } else if (mode == "http") {
    StartHttpDownload();
    Report(20);
    Report(100);
  } else if (mode == "http-lost") {
    StartHttpDownload();
    ::unlink(frame::kDownloadStatusFile);
    Report(20);
  } else {  // stall
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  entry::UpdateStages stages;
  if (Mode() != "none") stages.worker = Worker;
  entry::InstallUpdateStages(stages);
  return entry::UpdateMain(argc, argv);
}
