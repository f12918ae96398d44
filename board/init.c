/* PID 1 of a simulated board.
 *
 *   board-init [--root DIR] [--ro PATH]... [--env NAME=VALUE]... -- COMMAND [ARG]...
 *
 Started by board/run (as this machine's root) as the first process of the board's
 * pid, mount, UTS and IPC namespaces. With --root it enters DIR first: DIR is bound
 * onto itself, the device nodes and the caller's terminal are bound in, the board's
 * real procfs is mounted read-only at DIR/.board/procfs, and each --ro PATH (a path
 * inside the board) is made read-only. Then init moves into the board's user
 * namespace (root mapped to root) with a new mount namespace, in which those mounts
 * are locked, and DIR becomes the root by pivot_root; the old root is detached, so
 * nothing of this machine's file tree stays reachable from the board. Capabilities
 * in the board's user namespace reach nothing of this machine: not its clock, its
 * network, its host name or its processes.
 *
 * Then it runs COMMAND with a clean environment (PATH, HOME and the --env values),
 * reaps every process of the board, and records every signal sent to it in
 * "/.board/signals.log", one line "SIG<NAME> <sender pid>" each. A namespace's PID 1
 * only receives the signals it has a handler for, so every catchable signal gets
 * one; none of them ends the board. The board ends when COMMAND ends: the rest of
 * its processes are killed and init exits with COMMAND's exit status (128 + the
 * signal number when a signal ended it).
 *
 * It never calls setsid, so a terminal of the caller stays the controlling terminal
 * of the board's processes. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_LIST 64

static const char* const kDeviceNodes[] = {"null", "zero", "full", "random", "urandom", "tty"};
static const char kSignalLog[] = "/.board/signals.log";
static const char kProcfs[] = "/.board/procfs";

static int signal_log = -1;

static void Die(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("board-init: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  _exit(125);
}

/* Creates an empty file (a bind mount point) when nothing is there. */
static void EnsureFile(const char* path) {
  struct stat info;
  if (lstat(path, &info) == 0) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) Die("cannot create %s: %s", path, strerror(errno));
  close(fd);
}

static void EnsureDirectories(const char* path) {
  char copy[PATH_MAX];
  snprintf(copy, sizeof copy, "%s", path);
  for (char* p = copy + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    mkdir(copy, 0755);
    *p = '/';
  }
  mkdir(copy, 0755);
}

static void Bind(const char* source, const char* target, unsigned long extra) {
  if (mount(source, target, NULL, MS_BIND | extra, NULL) != 0)
    Die("cannot bind %s onto %s: %s", source, target, strerror(errno));
}

static void WriteProcFile(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) Die("cannot open %s: %s", path, strerror(errno));
  size_t length = strlen(text);
  if (write(fd, text, length) != (ssize_t)length) Die("cannot write %s: %s", path, strerror(errno));
  close(fd);
}

/* Moves init into the board's user namespace (root mapped to root) with a mount
 * namespace of its own. The mounts made so far come along locked: the board can
 * neither unmount them nor make the read-only ones writable. */
static void BecomeBoardUser(void) {
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) Die("cannot make the board's user namespace: %s", strerror(errno));
  WriteProcFile("/proc/self/setgroups", "deny");
  WriteProcFile("/proc/self/uid_map", "0 0 1");
  WriteProcFile("/proc/self/gid_map", "0 0 1");
}

static void EnterRoot(const char* root, char* const* read_only, int read_only_count) {
  char path[PATH_MAX];
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) Die("cannot make / private: %s", strerror(errno));
  Bind(root, root, MS_REC);

  for (size_t i = 0; i < sizeof kDeviceNodes / sizeof kDeviceNodes[0]; ++i) {
    char source[64];
    snprintf(source, sizeof source, "/dev/%s", kDeviceNodes[i]);
    if (access(source, F_OK) != 0) continue;
    snprintf(path, sizeof path, "%s/dev/%s", root, kDeviceNodes[i]);
    EnsureFile(path);
    Bind(source, path, 0);
  }
  /* The caller's terminal, under its own name. */
  if (isatty(STDIN_FILENO)) {
    const char* tty = ttyname(STDIN_FILENO);
    if (tty != NULL && strncmp(tty, "/dev/", 5) == 0) {
      snprintf(path, sizeof path, "%s%s", root, tty);
      char* slash = strrchr(path, '/');
      *slash = '\0';
      EnsureDirectories(path);
      *slash = '/';
      EnsureFile(path);
      Bind(tty, path, 0);
    }
  }

  snprintf(path, sizeof path, "%s%s", root, kProcfs);
  EnsureDirectories(path);
  if (mount("proc", path, "proc", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0)
    Die("cannot mount the board's procfs: %s", strerror(errno));

  for (int i = 0; i < read_only_count; ++i) {
    snprintf(path, sizeof path, "%s%s", root, read_only[i]);
    Bind(path, path, MS_REC);
    if (mount(NULL, path, NULL, MS_REMOUNT | MS_BIND | MS_RDONLY, NULL) != 0)
      Die("cannot make %s read-only: %s", read_only[i], strerror(errno));
  }

  BecomeBoardUser();
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) Die("cannot make / private: %s", strerror(errno));
  /* pivot_root refuses a locked mount as the new root: bind the tree once more. */
  Bind(root, root, MS_REC);

  if (chdir(root) != 0) Die("cannot enter %s: %s", root, strerror(errno));
  if (syscall(SYS_pivot_root, ".", ".") != 0) Die("pivot_root failed: %s", strerror(errno));
  if (umount2(".", MNT_DETACH) != 0) Die("cannot detach the old root: %s", strerror(errno));
  if (chdir("/") != 0) Die("cannot enter /: %s", strerror(errno));
}
/* Appends "SIG<NAME> <pid>\n"; only async-signal-safe calls. */
static void RecordSignal(int signal_number, siginfo_t* info, void* context) {
  (void)context;
  /* Child state changes are how init learns about its children, not signals sent to it. */
  if (signal_number == SIGCHLD && info->si_code > 0) return;
  if (signal_log < 0) return;
  char line[64];
  size_t length = 0;
  const char* name = sigabbrev_np(signal_number);
  char fallback[16];
  if (name == NULL) {
    int rt = signal_number - SIGRTMIN;
    fallback[0] = 'R';
    fallback[1] = 'T';
    fallback[2] = (char)('0' + rt / 10);
    fallback[3] = (char)('0' + rt % 10);
    fallback[4] = '\0';
    name = fallback;
  }
  line[length++] = 'S';
  line[length++] = 'I';
  line[length++] = 'G';
  for (const char* p = name; *p != '\0' && length < 40; ++p) line[length++] = *p;
  line[length++] = ' ';
  char digits[16];
  int count = 0;
  unsigned long pid = info->si_pid > 0 ? (unsigned long)info->si_pid : 0;
  do {
    digits[count++] = (char)('0' + pid % 10);
    pid /= 10;
  } while (pid != 0 && count < 15);
  while (count > 0) line[length++] = digits[--count];
  line[length++] = '\n';
  ssize_t ignored = write(signal_log, line, length);
  (void)ignored;
}

static void CatchAllSignals(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = RecordSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&action.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    sigaction(s, &action, NULL); /* numbers the C library keeps for itself are refused; fine */
  }
}

static void RestoreSignals(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    sigaction(s, &action, NULL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
}

int main(int argc, char* argv[]) {
  const char* root = NULL;
  char* read_only[MAX_LIST];
  int read_only_count = 0;
  char* environment[MAX_LIST + 4];
  int environment_count = 0;
  environment[environment_count++] = "PATH=/bin:/sbin:/usr/bin:/usr/sbin";
  environment[environment_count++] = "HOME=/root";

  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (i + 1 >= argc) Die("option %s needs a value", argv[i]);
    if (strcmp(argv[i], "--root") == 0) {
      root = argv[++i];
    } else if (strcmp(argv[i], "--ro") == 0) {
      if (read_only_count == MAX_LIST) Die("too many --ro");
      read_only[read_only_count++] = argv[++i];
    } else if (strcmp(argv[i], "--env") == 0) {
      if (environment_count == MAX_LIST) Die("too many --env");
      environment[environment_count++] = argv[++i];
    } else {
      Die("unknown option %s", argv[i]);
    }
  }
  environment[environment_count] = NULL;
  if (i >= argc) Die("usage: board-init [--root DIR] [--ro PATH]... [--env NAME=VALUE]... -- COMMAND [ARG]...");
  if (getpid() != 1) Die("must run as the first process of a pid namespace");

  if (root != NULL) {
    EnterRoot(root, read_only, read_only_count);
    /* Go on as the board's own copy, so that the board sees its PID 1 as
     * "/.board/init" and nothing of this machine's paths. */
    char* again[argc + 2];
    int count = 0;
    again[count++] = "/.board/init";
    for (int k = 1; k < argc; ++k) {
      if (k < i - 1 && (strcmp(argv[k], "--root") == 0 || strcmp(argv[k], "--ro") == 0)) {
        ++k;
        continue;
      }
      again[count++] = argv[k];
    }
    again[count] = NULL;
    execv(again[0], again);
    Die("cannot run /.board/init: %s", strerror(errno));
  }

  signal_log = open(kSignalLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  CatchAllSignals();

  pid_t command = fork();
  if (command < 0) Die("fork failed: %s", strerror(errno));
  if (command == 0) {
    RestoreSignals();
    environ = environment;
    execvp(argv[i], argv + i);
    fprintf(stderr, "board-init: cannot run %s: %s\n", argv[i], strerror(errno));
    _exit(127);
  }

  int status = 0;
  for (;;) {
    int child_status;
    pid_t ended = waitpid(-1, &child_status, 0);
    if (ended == command) {
      status = child_status;
      break;
    }
    if (ended < 0 && errno != EINTR) Die("waitpid failed: %s", strerror(errno));
  }

  /* The board ends with its command. */
  kill(-1, SIGKILL);
  while (waitpid(-1, NULL, 0) > 0 || errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
