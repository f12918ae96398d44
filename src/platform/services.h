#pragma once
// The platform layer: the one place that talks to the operating system for
// processes, the file system, clocks, device control requests and kernel facts. Each dependency is
// a small interface with the real implementation installed by default; unit tests
// install fakes with ScopedService.

#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct LocalTime {
  int year = 0;   // full year, for example 2024
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void SleepSeconds(unsigned seconds) = 0;
  virtual void SleepMillis(unsigned millis) = 0;
  virtual LocalTime Now() = 0;
};

// How a child started by ProcessControl::RunArgv ended.
struct ArgvOutcome {
  enum class Kind { kExited, kSignaled, kSpawnFailed, kExecFailed, kWaitFailed };
  Kind kind = Kind::kExited;
  int value = 0;  // exit status or signal number
  int error = 0;  // errno for the failed kinds
  pid_t pid = -1;
};

// A stop or continuation of a child seen while waiting for it.
struct ChildEvent {
  enum class Kind { kStopped, kContinued };
  Kind kind = Kind::kStopped;
  pid_t pid = -1;
  int signal = 0;
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Runs "/bin/sh" "-c" text with SIGINT and SIGQUIT ignored and SIGCHLD blocked
  // while the child runs. Returns the raw wait status, or -1 with *error set when
  // the child could not be created or waited for.
  virtual int RunShell(const char* text, int* error) = 0;
  // Runs argv[0] (no PATH search) with argv and waits for it, reporting stops and
  // continuations through on_event.
  virtual ArgvOutcome RunArgv(const std::vector<std::string>& argv,
                              const std::function<void(const ChildEvent&)>& on_event) = 0;
  // The C library's plain command interpreter call; the result is not decoded.
  virtual int SystemCall(const char* text) = 0;
  // Opens a pipe from command and returns its first line as fgets gives it with a
  // buffer of max_chars + 1 bytes (line end kept when it fits), telling a pipe that
  // could not be opened apart from one that gave no line.
  enum class PipeResult { kLine, kNoLine, kOpenFailed };
  virtual PipeResult ReadFirstLine(const char* command, std::size_t max_chars, std::string* line) = 0;
  // ReadFirstLine's line; empty when the pipe cannot be opened or gives nothing.
  std::optional<std::string> FirstLineOf(const char* command, std::size_t max_chars);
  // Replaces the process image; returns -1 (with errno) only when that fails.
  virtual int ExecReplace(const char* path, char* const argv[]) = 0;
  virtual int Kill(pid_t pid, int signal) = 0;
  virtual void Sync() = 0;
  // The work of this process's descendants (children, their children...): how
  // many are alive and the bytes they have written, which rise while any of them
  // reports, logs or writes flash. Zero processes when none.
  struct ChildWork {
    int processes = 0;
    unsigned long long counter = 0;
  };
  virtual ChildWork WorkOfChildren();
};

// The file system calls that unit tests replace; the defaults are the real calls.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Target of a symbolic link such as "/proc/self/exe" (readlink semantics).
  virtual ssize_t ReadLink(const char* path, char* buffer, std::size_t size);
  // The file system type (statfs f_type) of the file system holding path; -1 with
  // errno on failure.
  virtual int FileSystemType(const char* path, long* type);
  // Makes the file at path afresh (OpenCreatedFile: whatever stood there is removed,
  // the new file is this process's own, mode 0700 less the creation mask) before
  // another program (tftp, ftpget, cp, a shell redirect) writes it, so that program
  // never writes through a planted link or into another user's file. 0, or -1 with
  // errno.
  virtual int ClaimFile(const char* path);
  // Removes the file at path (unlink); 0, or -1 with errno.
  virtual int RemoveFile(const char* path);
  // True, with its status (lstat), when path is a private file of this process's
  // user (platform::PrivateFile: a regular file of a single name that no one else
  // may write).
  virtual bool PrivateFileStatus(const char* path, struct stat* info);
  // The status of this process's own executable ("/proc/self/exe"); false when it
  // cannot be read.
  virtual bool SelfStatus(struct stat* info);
  // platform::MakeFreshFolder: a folder of this process's own at path, made afresh.
  virtual int MakeFreshFolder(const char* path, mode_t mode);
};

// Device control requests on an open descriptor (MTD, misc and nvram drivers).
class DeviceControl {
 public:
  virtual ~DeviceControl() = default;
  // ioctl(fd, request, argument); returns the ioctl result, errno kept.
  virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
};

// Standard input as a terminal, for the boot loader prompt.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // The attributes of standard input; false when it is no terminal.
  virtual bool GetAttributes(termios* attributes) = 0;
  // Applies attributes, flushing pending input; false on failure.
  virtual bool SetAttributes(const termios& attributes) = 0;
  // One byte from standard input; -1 at the end of input or on a read error.
  virtual int ReadByte() = 0;
};

ProcessControl& Processes();
FileSystem& Files();
Clock& SystemClock();
DeviceControl& Devices();
Terminal& StandardInput();

void InstallProcesses(ProcessControl* processes);  // nullptr: the real one
void InstallFileSystem(FileSystem* files);
void InstallClock(Clock* clock);
void InstallDevices(DeviceControl* devices);
void InstallTerminal(Terminal* terminal);

// Installs a fake for the lifetime of the object and puts back the previous one.
template <typename Interface, void (*Install)(Interface*), Interface& (*Get)()>
class ScopedService {
 public:
  explicit ScopedService(Interface* fake) : previous_(&Get()) { Install(fake); }
  ~ScopedService() { Install(previous_); }
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;

 private:
  Interface* previous_;
};

using ScopedProcesses = ScopedService<ProcessControl, InstallProcesses, Processes>;
using ScopedFileSystem = ScopedService<FileSystem, InstallFileSystem, Files>;
using ScopedClock = ScopedService<Clock, InstallClock, SystemClock>;
using ScopedDevices = ScopedService<DeviceControl, InstallDevices, Devices>;
using ScopedTerminal = ScopedService<Terminal, InstallTerminal, StandardInput>;

}  // namespace platform
