#include "pipeline/environment_preparation.h"

#include <cerrno>
#include <string>

#include "frame/run_state.h"
#include "frame/shell_quote.h"
#include "frame/shell_runner.h"
#include "platform/file.h"
#include "platform/services.h"

namespace pipeline {
namespace {

constexpr const char* kLoaderNameCommand = "ls -l /lib | grep 'ld-' | grep -v '>' | awk '{print $7}'";
constexpr std::size_t kLoaderNameMax = 31;  // a 32-byte line buffer
// Creation mask of the copies of the running system's files.
constexpr mode_t kSystemFileMask = 022;

// A root whose programs are all statically linked has no /lib at all: no C
// library or loader to keep while the flash is rewritten, only the tools.
bool RootHasNoLibraryFolder() {
  long type = 0;
  return platform::Files().FileSystemType("/lib", &type) != 0 && errno == ENOENT;
}

}  // namespace

void StopServices() {
  frame::RunState& state = frame::TheRunState();
  {
    std::lock_guard<std::mutex> lock(state.progress_mutex);
    state.environment_prepared = 1;
  }
  platform::ProcessControl& processes = platform::Processes();
  platform::Clock& clock = platform::SystemClock();
  processes.SystemCall("mt boardagent set smart stop");
  processes.SystemCall("killall daemon core;pg_ctl stop -D /var/fs_disk/database -m fast");
  clock.SleepSeconds(3);
  processes.SystemCall("killall postgres");
  clock.SleepSeconds(1);
}

int PrepareEnvironment() {
  const bool without_libraries = RootHasNoLibraryFolder();
  std::string loader;
  if (!without_libraries) {
    std::string line;
    if (platform::Processes().ReadFirstLine(kLoaderNameCommand, kLoaderNameMax, &line) !=
            platform::ProcessControl::PipeResult::kLine ||
        line.empty()) {
      return -1;
    }
    line.pop_back();  // the line end, whatever that character is
    // A line that held only its end names no loader: binding "/var/cmdtmp/" onto
    // "/lib/" would hide every library of the running system.
    if (line.empty()) return -1;
    loader = frame::ShellQuote(line);
  }

  // The copies replace the running system's programs and libraries, which every
  // user of the recorder runs: they keep the modes of the originals, not the tool's
  // own creation mask.
  platform::ScopedCreationMask system_files(kSystemFileMask);
  frame::RunShellCommand("mkdir -p /var/cmdtmp >> /var/log/update.log 2>&1");
  frame::RunShellCommand("cp -rf /bin/busybox /var/cmdtmp/ >> /var/log/update.log 2>&1");
  frame::RunShellCommand("cp -rf /usr/sbin/ /var/cmdtmp/ >> /var/log/update.log 2>&1");
  frame::RunShellCommand("cp -rf /usr/bin/mmcwrite /var/cmdtmp/ >> /var/log/update.log 2>&1");
  frame::RunShellCommand("rm -rf /var/runtime/*.ko >> /var/log/update.log 2>&1");
  frame::RunShellCommand("rm -rf /var/runtime/*.sh >> /var/log/update.log 2>&1");
  if (!without_libraries) {
    frame::RunShellCommand(
        "cp /lib/libcrypt.* /var/cmdtmp >> /var/log/update.log 2>&1;cp /lib/libc-* /var/cmdtmp >> "
        "/var/log/update.log 2>&1;cp /lib/" +
        loader + " /var/cmdtmp >> /var/log/update.log 2>&1");
    frame::RunShellCommand(
        "mount --bind /var/cmdtmp/libc-* /lib/libc-*;mount --bind /var/cmdtmp/libcrypt.* "
        "/lib/libcrypt.*;mount --bind /var/cmdtmp/" +
        loader + " /lib/" + loader);
  }
  frame::RunShellCommand("mount --bind /var/cmdtmp/busybox /bin/busybox >> /var/log/update.log 2>&1");
  frame::RunShellCommand("mount /var/cmdtmp/sbin /usr/sbin >> /var/log/update.log 2>&1");
  platform::SystemClock().SleepSeconds(1);
  return 0;
}

int CopyModelFiles() {
  platform::ScopedCreationMask system_files(kSystemFileMask);
  frame::RunShellCommand("mkdir /var/fs_disk/model");
  platform::SystemClock().SleepMillis(1);
  return frame::RunShellCommand("cp /usr/bin/RatioB* /var/fs_disk/model/");
}

}  // namespace pipeline
