// pkgtool: makes and examines firmware packages on a build machine.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "check_command.h"
#include "cli.h"

int main(int argc, char** argv) {
  // The package functions shared with the board print their own console lines;
  // they go to standard error with --verbose and nowhere otherwise, so that the
  // tool's output (JSON in particular) stays clean.
  bool verbose = false;
  for (int i = 1; i < argc; ++i) verbose = verbose || std::strcmp(argv[i], "--verbose") == 0;
  std::fflush(stdout);
  const int out_fd = ::dup(STDOUT_FILENO);
  FILE* out = out_fd >= 0 ? ::fdopen(out_fd, "w") : nullptr;
  if (out == nullptr) {
    std::fprintf(stderr, "pkgtool: cannot set up standard output\n");
    return pkgtool::kExitBadInput;
  }
  const int sink = verbose ? ::dup(STDERR_FILENO) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink >= 0) {
    ::dup2(sink, STDOUT_FILENO);
    ::close(sink);
  }
  pkgtool::InstallRehearsalCommands(pkgtool::RunCheck, pkgtool::RunReport);
  const int status = pkgtool::RunPkgtool(argc, argv, out, stderr);
  std::fflush(stdout);
  if (std::fclose(out) != 0 && status == pkgtool::kExitOk) return pkgtool::kExitBadInput;
  return status;
}
