#include "platform/services.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file.h"

extern char** environ;

namespace platform {

ssize_t FileSystem::ReadLink(const char* path, char* buffer, std::size_t size) {
  return ::readlink(path, buffer, size);
}

int FileSystem::ClaimFile(const char* path) {
  UniqueFd fd(OpenCreatedFile(path, O_WRONLY, 0700));
  return fd ? 0 : -1;
}

bool FileSystem::PrivateFileStatus(const char* path, struct stat* info) {
  return PrivateFile(path, info);
}

int FileSystem::MakeFreshFolder(const char* path, mode_t mode) {
  return platform::MakeFreshFolder(path, mode);
}

bool FileSystem::SelfStatus(struct stat* info) {
  return ::stat("/proc/self/exe", info) == 0;
}

int FileSystem::RemoveFile(const char* path) {
  return ::unlink(path);
}

namespace {

// The parent of a process from /proc/PID/stat; false when gone.
bool ReadParent(pid_t pid, pid_t* parent) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  UniqueFile file(std::fopen(path, "re"));
  if (!file) return false;
  char text[1024];
  std::size_t n = std::fread(text, 1, sizeof text - 1, file.get());
  text[n] = '\0';
  // The name in parentheses may hold blanks: the fields follow its last ')'.
  const char* fields = std::strrchr(text, ')');
  if (fields == nullptr) return false;
  int ppid = 0;
  if (std::sscanf(fields + 1, " %*c %d", &ppid) != 1) return false;
  *parent = static_cast<pid_t>(ppid);
  return true;
}

// Bytes written by a process (/proc/PID/io): its reports, logs and flash writes.
// Reads and processor time do not count: a watch loop that polls reads /proc
// and uses the processor while nothing reports. 0 when unreadable.
unsigned long long BytesWritten(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
  UniqueFile file(std::fopen(path, "re"));
  if (!file) return 0;
  unsigned long long rchar = 0, wchar = 0;
  if (std::fscanf(file.get(), "rchar: %llu wchar: %llu", &rchar, &wchar) != 2) return 0;
  return wchar;
}

}  // namespace

ProcessControl::ChildWork ProcessControl::WorkOfChildren() {
  struct Entry {
    pid_t pid;
    pid_t parent;
  };
  std::vector<Entry> entries;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return {};
  while (const dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    Entry e{static_cast<pid_t>(pid), 0};
    if (ReadParent(e.pid, &e.parent)) entries.push_back(e);
  }
  // Descendants of this process, found generation by generation.
  std::vector<pid_t> family{::getpid()};
  ChildWork work;
  for (std::size_t i = 0; i < family.size(); ++i) {
    for (const Entry& e : entries) {
      if (e.parent != family[i]) continue;
      family.push_back(e.pid);
      ++work.processes;
      work.counter += BytesWritten(e.pid);
    }
  }
  return work;
}

int FileSystem::FileSystemType(const char* path, long* type) {
  struct statfs info {};
  if (::statfs(path, &info) != 0) return -1;
  *type = static_cast<long>(info.f_type);
  return 0;
}

std::optional<std::string> ProcessControl::FirstLineOf(const char* command, std::size_t max_chars) {
  std::string line;
  if (ReadFirstLine(command, max_chars, &line) != PipeResult::kLine) return std::nullopt;
  return line;
}

namespace {

// The log's dates come from here: a 32-bit time_t would turn them back to 1901
// in 2038 (the 32-bit board build compiles with _TIME_BITS=64).
static_assert(sizeof(std::time_t) >= 8, "time_t must be 64 bits wide");

class RealClock final : public Clock {
 public:
  void SleepSeconds(unsigned seconds) override { ::sleep(seconds); }
  void SleepMillis(unsigned millis) override { ::usleep(millis * 1000U); }
  LocalTime Now() override {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become year 2024, month 1.
    return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
  }
};

class RealProcesses final : public ProcessControl {
 private:
  std::mutex interrupts_mutex_;
  // Number of RunShell calls in progress; the two saved dispositions are meaningful while it is
  // above zero. The mutex guards all three.
  int interrupt_users_ = 0;
  struct sigaction saved_int_ {};
  struct sigaction saved_quit_ {};

  // Copies of the dispositions that were in force before the first user.
  void IgnoreInterrupts(struct sigaction* old_int, struct sigaction* old_quit) {
    std::lock_guard<std::mutex> lock(interrupts_mutex_);
    // Just the first user saves the dispositions. A second one would save SIG_IGN as the original
    // state, and the process would go on ignoring both signals after the last restore.
    if (interrupt_users_++ == 0) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGINT, &ignore, &saved_int_);
      ::sigaction(SIGQUIT, &ignore, &saved_quit_);
    }
    *old_int = saved_int_;
    *old_quit = saved_quit_;
  }

  void RestoreInterrupts() {
    std::lock_guard<std::mutex> lock(interrupts_mutex_);
    if (--interrupt_users_ == 0) {
      ::sigaction(SIGINT, &saved_int_, nullptr);
      ::sigaction(SIGQUIT, &saved_quit_, nullptr);
    }
  }

 public:
  int RunShell(const char* text, int* error) override {
    // SIGINT and SIGQUIT are process-wide: several threads may run shell commands
    // at once, so the first one in ignores them and the last one out restores them.
    struct sigaction old_int {};
    struct sigaction old_quit {};
    IgnoreInterrupts(&old_int, &old_quit);
    // The mask change applies to the calling thread alone. old_mask is used twice: for the child,
    // which must not inherit the blocked SIGCHLD, and for this thread at the end.
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    // The child restores the dispositions and the mask before it executes the shell.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across an exec, so the child would inherit the temporary
    // SIG_IGN. A signal that was already ignored before the first user is left out of the set and
    // stays ignored in the child.
    if (old_int.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
    if (old_quit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &old_mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char sh[] = "sh";
    char dash_c[] = "-c";
    // argv takes pointers to writable characters, hence the copy of the constant text.
    std::string copy(text);
    char* argv[] = {sh, dash_c, copy.data(), nullptr};
    pid_t pid = -1;
    int status = -1;
    int spawn_error = ::posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number directly instead of setting errno.
    if (spawn_error != 0) {
      *error = spawn_error;
      status = -1;
    } else {
      pid_t waited;
      // A signal handled by this thread can interrupt the wait; giving up then would leave the
      // child unreaped.
      do {
        waited = ::waitpid(pid, &status, 0);
      } while (waited < 0 && errno == EINTR);
      if (waited != pid) {
        *error = errno;
        status = -1;
      }
    }

    // Reached after a failed spawn or wait as well, so that the user count drops once for each
    // IgnoreInterrupts call.
    RestoreInterrupts();
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    // This is the undecoded wait status: on Linux a shell that exits with 3 gives 768 (3 * 256).
    return status;
  }

  ArgvOutcome RunArgv(const std::vector<std::string>& words,
                      const std::function<void(const ChildEvent&)>& on_event) override {
    ArgvOutcome outcome;
    // argv points into these strings, so they must stay unchanged until the spawn has returned.
    std::vector<std::string> copies(words);
    std::vector<char*> argv;
    argv.reserve(copies.size() + 1);
    for (auto& word : copies) argv.push_back(word.data());
    argv.push_back(nullptr);
    // An empty word list leaves just the closing null pointer, and there is no program to start.
    if (argv[0] == nullptr) {
      outcome.kind = ArgvOutcome::Kind::kSpawnFailed;
      outcome.error = EINVAL;
      return outcome;
    }
    pid_t pid = -1;
    int spawn_error = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (spawn_error != 0) {
      // glibc reports a failed exec of the child here; the child itself ended with 127.
      outcome.kind = (spawn_error == EAGAIN || spawn_error == ENOMEM) ? ArgvOutcome::Kind::kSpawnFailed
                                                                      : ArgvOutcome::Kind::kExecFailed;
      outcome.error = spawn_error;
      return outcome;
    }
    outcome.pid = pid;
    for (;;) {
      int status = 0;
      // The two flags make waitpid return for stops and continuations too. Those are passed to
      // on_event and the loop waits on; an exit, a fatal signal or a wait error ends it. on_event
      // must hold a callable, as an empty std::function throws when called.
      pid_t waited = ::waitpid(pid, &status, WUNTRACED | WCONTINUED);
      if (waited < 0 && errno == EINTR) continue;
      if (waited != pid) {
        outcome.kind = ArgvOutcome::Kind::kWaitFailed;
        outcome.error = errno;
        return outcome;
      }
      if (WIFSTOPPED(status)) {
        on_event(ChildEvent{ChildEvent::Kind::kStopped, pid, WSTOPSIG(status)});
        continue;
      }
      if (WIFCONTINUED(status)) {
        on_event(ChildEvent{ChildEvent::Kind::kContinued, pid, 0});
        continue;
      }
      if (WIFSIGNALED(status)) {
        outcome.kind = ArgvOutcome::Kind::kSignaled;
        outcome.value = WTERMSIG(status);
        return outcome;
      }
      outcome.kind = ArgvOutcome::Kind::kExited;
      outcome.value = WEXITSTATUS(status);
      return outcome;
    }
  }

  int SystemCall(const char* text) override { return std::system(text); }

  PipeResult ReadFirstLine(const char* command, std::size_t max_chars, std::string* line) override {
    platform::UniquePipe pipe(::popen(command, "r"));
    if (!pipe) return PipeResult::kOpenFailed;
    // One byte is added for the terminator. With max_chars 4, "abc" and its line end fit whole,
    // while "abcdef" is cut to "abcd".
    std::string buffer(max_chars + 1, '\0');
    if (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get()) == nullptr) {
      return PipeResult::kNoLine;
    }
    // Drops the unused zero bytes behind the text, which would otherwise count in the string's
    // size.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    *line = std::move(buffer);
    return PipeResult::kLine;
  }

  int ExecReplace(const char* path, char* const argv[]) override { return ::execv(path, argv); }

  int Kill(pid_t pid, int signal) override { return ::kill(pid, signal); }

  void Sync() override { ::sync(); }
};

class RealDevices final : public DeviceControl {
 public:
  int Ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
};

class RealTerminal final : public Terminal {
 public:
  bool GetAttributes(termios* attributes) override { return ::tcgetattr(STDIN_FILENO, attributes) == 0; }
  bool SetAttributes(const termios& attributes) override {
    return ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &attributes) == 0;
  }
  int ReadByte() override {
    // Unsigned, so that byte 0xFF is returned as 255 and cannot be mistaken for the -1 of the end
    // of input.
    unsigned char byte = 0;
    for (;;) {
      ssize_t got = ::read(STDIN_FILENO, &byte, 1);
      if (got == 1) return byte;
      if (got < 0 && errno == EINTR) continue;
      return -1;
    }
  }
};

RealClock real_clock;
RealTerminal real_terminal;
RealProcesses real_processes;
FileSystem real_files;
RealDevices real_devices;

Clock* installed_clock = &real_clock;
ProcessControl* installed_processes = &real_processes;
FileSystem* installed_files = &real_files;
DeviceControl* installed_devices = &real_devices;
Terminal* installed_terminal = &real_terminal;

}  // namespace

ProcessControl& Processes() {
  return *installed_processes;
}
FileSystem& Files() {
  return *installed_files;
}
Clock& SystemClock() {
  return *installed_clock;
}
DeviceControl& Devices() {
  return *installed_devices;
}

void InstallProcesses(ProcessControl* processes) {
  installed_processes = processes != nullptr ? processes : &real_processes;
}
void InstallFileSystem(FileSystem* files) {
  installed_files = files != nullptr ? files : &real_files;
}
void InstallClock(Clock* clock) {
  installed_clock = clock != nullptr ? clock : &real_clock;
}
void InstallDevices(DeviceControl* devices) {
  installed_devices = devices != nullptr ? devices : &real_devices;
}
Terminal& StandardInput() {
  return *installed_terminal;
}
void InstallTerminal(Terminal* terminal) {
  installed_terminal = terminal != nullptr ? terminal : &real_terminal;
}

}  // namespace platform
