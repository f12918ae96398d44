#pragma once
// Stand-ins for the flash tools that the update tool starts through a busybox, for the
// scenarios that write flash on the tier-1 board (devices are plain files there).
//
// - "/tmp/busybox" is the package's update tool: the second pass runs its own
//   flash_eraseall through it ("/tmp/busybox flash_eraseall /dev/mtd4"), and that tool
//   refuses anything but an MTD character device. PackageBusybox() is a script for
//   "/tmp/busybox" that handles "flash_eraseall" and "flashcp" as recording stand-ins
//   and runs every other tool of the product executable ("update", "aes_decrypt"),
//   under the name "/tmp/busybox" as the extracted tool would run.
// - "/bin/busybox" is the device's busybox, whose "flash_eraseall" and "flashcp"
//   applets the whole-file writes of the debug loader use. Debian's busybox has
//   neither, so UseDeviceFlashApplets() moves it to "/bin/busybox.real", points every
//   applet link at that, and puts a wrapper at "/bin/busybox" that handles those two
//   applets as recording stand-ins and passes every other applet to the real one.
//
// Both record through the board's stand-in (/.board/standin, calls log
// /.board/calls.log, behaviour in /.board/standins/flash_eraseall/ and
// /.board/standins/flashcp/, so board.Program("flash_eraseall").Status(n) works). A
// successful erase fills the whole device file with 0xff, as an erase leaves a
// partition, so a test sees what an erase destroyed and what a write put back.

#include <filesystem>
#include <string>
#include <system_error>

#include "board/board.h"

namespace board {

// The body shared by both stand-ins: NAME is the program's path as it was called.
inline std::string FlashAppletCases(const std::string& pass_on) {
  return "case $1 in\n"
         "  flash_eraseall | flashcp)\n"
         "    /.board/standin \"$1\" \"$0\" \"$@\" || exit\n"
         "    if [ \"$1\" = flash_eraseall ] && [ -f \"$2\" ]; then\n"
         "      size=$(stat -c %s \"$2\") &&\n"
         "        head -c \"$size\" /dev/zero | tr '\\000' '\\377' | dd of=\"$2\" conv=notrunc 2>/dev/null\n"
         "    fi\n"
         "    exit 0\n"
         "    ;;\n"
         "esac\n" +
         pass_on + "\n";
}

// Script for "/tmp/busybox" (also usable as the update tool carried in a package).
inline std::string PackageBusybox() {
  return "#!/bin/sh\n"
         "# The package's update tool on the tier-1 board: its flash tools are stand-ins.\n" +
         FlashAppletCases("exec -a /tmp/busybox /usr/bin/update \"$@\"");
}

// The tool trusts a "/tmp/busybox" only when its run (or that run's first pass) made
// it: the runs of this board are told which file the stand-in is, as a first pass
// tells its relaunched tool (UPDATE_PACKAGE_TOOL, "DEVICE:INODE"). A scenario with
// stand-ins of its own installs them through here too: every write makes a new
// file, and only the identity taken after it names that file.
inline void InstallPackageBusybox(Board& board, const std::string& script = PackageBusybox()) {
  board.WriteFile("/tmp/busybox", script, 0755);
  std::string identity = board.Shell("stat -c %d:%i /tmp/busybox").out;
  while (!identity.empty() && (identity.back() == '\n' || identity.back() == ' ')) identity.pop_back();
  board.Env("UPDATE_PACKAGE_TOOL", identity);
}

// The device busybox wrapper described above, on a Board or (before its boot) a
// VmBoard. With `real_tools` the two applets are recorded and then run as the update
// executable's own flash tools, which take the same command lines: for the VM
// board, whose devices are real MTD devices. Call before the first run.
template <class B>
bool UseDeviceFlashApplets(B& board, bool real_tools = false) {
  namespace fs = std::filesystem;
  const fs::path root = board.HostPath("/");
  std::error_code error;
  fs::rename(root / "bin/busybox", root / "bin/busybox.real", error);
  if (error) return false;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) return false;
    if (it->path() == root / ".board" || it->path() == root / "proc") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_symlink(error)) continue;
    const fs::path target = fs::read_symlink(it->path(), error);
    if (error || target.filename() != "busybox") continue;
    const fs::path link = it->path();
    fs::remove(link, error);
    fs::create_symlink(target.parent_path() / "busybox.real", link, error);
    if (error) return false;
  }
  const std::string pass_on = "exec /bin/busybox.real \"$@\"";
  const std::string cases = real_tools ? "case $1 in\n"
                                         "  flash_eraseall | flashcp)\n"
                                         "    /.board/standin \"$1\" \"$0\" \"$@\" || exit\n"
                                         "    exec /usr/bin/update \"$@\"\n"
                                         "    ;;\n"
                                         "esac\n" +
                                             pass_on + "\n"
                                       : FlashAppletCases(pass_on);
  board.WriteFile("/bin/busybox",
                  "#!/bin/sh\n"
                  "# The device's busybox on the simulated board: its flash applets are stand-ins.\n" +
                      cases,
                  0755);
  return true;
}

// A recorder for the applet NAME at PATH: each call is appended to the calls log like
// a stand-in's, then the busybox applet runs as usual. With `fail_first` the first
// that many calls fail with status 1 without running the applet.
inline void RecordApplet(Board& board, const std::string& path, int fail_first = 0) {
  const std::string name = std::filesystem::path(path).filename().string();
  board.Remove(path);
  board.WriteFile(path,
                  "#!/bin/sh\n"
                  "{ printf '%s' \"$0\"; for word in \"$@\"; do printf '\\t%s' \"$word\"; done; printf '\\n'; } "
                  ">>/.board/calls.log\n"
                  "count=0\n"
                  "[ -f /.board/standins/" +
                      name + ".count ] && read -r count </.board/standins/" + name +
                      ".count\n"
                      "count=$((count + 1))\n"
                      "echo \"$count\" >/.board/standins/" +
                      name +
                      ".count\n"
                      "[ \"$count\" -le " +
                      std::to_string(fail_first) +
                      " ] && exit 1\n"
                      "exec /bin/busybox " +
                      name + " \"$@\"\n",
                  0755);
}

}  // namespace board
