// An LD_PRELOAD library for tests: makes chosen I/O calls on chosen files fail, so
// that a scenario sees what the update tool does when the storage under a package
// gives errors. Built only for the tests; never part of the product.
//
// Settings, from the environment of the process, or from the file named by
// UPDATE_FAULT_CONFIG (lines NAME=VALUE; a setting there wins over the
// environment), so that a test can change them between runs:
//   UPDATE_FAULT_PATH    the files: every path that contains this text, or one of
//                        several texts separated by "|" (required; without it
//                        nothing is touched)
//   UPDATE_FAULT_COMM    comma-separated process names (/proc/self/comm) that see
//                        the faults; default: every process
//   UPDATE_FAULT_OP      "read" (read, pread, readv, fread, fgets, getc on an open
//                        file), "open" (opening the file), "write" (write, pwrite,
//                        fwrite) or "short" (descriptor reads return at most half
//                        of what was asked for, never failing; stream reads are
//                        left alone, since a stream never reads short before its
//                        end), or "cut" (nothing fails: after each completed
//                        erase request, MEMERASE, and each completed write on the
//                        files, the program UPDATE_FAULT_STEP runs with the words
//                        "erase" or "write" and the path, and is waited for; it can
//                        end the run there, as a power cut would); default "read"
//   UPDATE_FAULT_NTH     the Nth call of that kind in the process fails (1 first);
//   UPDATE_FAULT_FROM    ... or every call from the Nth on;
//   UPDATE_FAULT_RATE    ... or each call with this probability in per mille, drawn
//                        from UPDATE_FAULT_SEED (default 1) and the process id
//   UPDATE_FAULT_ERRNO   the error number of a failure (default EIO)
//   UPDATE_FAULT_LOG     a file that gets one line per injected fault:
//                        "<comm> <pid> <op> <call number> <path>"
//   UPDATE_FAULT_TRACE   "1": the log also gets every counted call that did not
//                        fail, with "ok" after the path (for counting the calls)
// A failed stream call also sets the stream's error indicator, as a failed read of
// the C library does.

// Both the plain and the 64-bit names are defined below, so the headers must not
// turn one into the other.
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kMaxFds = 4096, kPathSize = 512 };
enum Op { kOpRead, kOpOpen, kOpWrite, kOpShort, kOpCut };

static int g_enabled;
static enum Op g_op = kOpRead;
static long g_nth;
static long g_from;
static long g_rate;
static unsigned long g_random;
static int g_errno = EIO;
static int g_trace;
static char g_path[kPathSize];
static char g_log[kPathSize];
static char g_step[kPathSize];
static char g_comm[32];
static atomic_long g_calls;
static atomic_uchar g_tracked[kMaxFds];
static char g_names[kMaxFds][96];

static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_pread)(int, void*, size_t, off_t);
static ssize_t (*real_pread64)(int, void*, size_t, off64_t);
static ssize_t (*real_readv)(int, const struct iovec*, int);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void*, size_t, off64_t);
static int (*real_open)(const char*, int, ...);
static int (*real_open64)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_openat64)(int, const char*, int, ...);
static int (*real_close)(int);
static FILE* (*real_fopen)(const char*, const char*);
static FILE* (*real_fopen64)(const char*, const char*);
static int (*real_fclose)(FILE*);
static size_t (*real_fread)(void*, size_t, size_t, FILE*);
static size_t (*real_fwrite)(const void*, size_t, size_t, FILE*);
static char* (*real_fgets)(char*, int, FILE*);
static int (*real_getc)(FILE*);
static int (*real_fgetc)(FILE*);
static int (*real_ioctl)(int, unsigned long, ...);

#define LOAD(name) real_##name = dlsym(RTLD_NEXT, #name)

static char g_config[4096];
static size_t g_config_size;

// A setting: its line in the configuration file, else the environment. The file's
// lines are kept as zero-terminated texts one after the other.
static const char* Setting(const char* name) {
  size_t length = strlen(name);
  for (size_t at = 0; at < g_config_size; at += strlen(g_config + at) + 1) {
    if (strncmp(g_config + at, name, length) == 0 && g_config[at + length] == '=') return g_config + at + length + 1;
  }
  return getenv(name);
}

static void ReadConfig(void) {
  const char* path = getenv("UPDATE_FAULT_CONFIG");
  if (path == NULL || *path == '\0') return;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = (ssize_t)syscall(SYS_read, fd, g_config, sizeof g_config - 1);
  syscall(SYS_close, fd);
  g_config_size = n > 0 ? (size_t)n : 0;
  g_config[g_config_size] = '\0';
  for (size_t i = 0; i < g_config_size; ++i) {
    if (g_config[i] == '\n') g_config[i] = '\0';
  }
}

static void CopyEnv(const char* name, char* out, size_t size) {
  const char* value = Setting(name);
  if (value != NULL) {
    strncpy(out, value, size - 1);
    out[size - 1] = '\0';
  }
}

static long EnvNumber(const char* name, long fallback) {
  const char* value = Setting(name);
  return value != NULL && *value != '\0' ? strtol(value, NULL, 0) : fallback;
}

// Whether this process is one that sees faults.
static int CommSelected(void) {
  const char* list = Setting("UPDATE_FAULT_COMM");
  if (list == NULL || *list == '\0') return 1;
  size_t length = strlen(g_comm);
  for (const char* at = list; *at != '\0';) {
    const char* end = strchr(at, ',');
    size_t item = end != NULL ? (size_t)(end - at) : strlen(at);
    if (item == length && strncmp(at, g_comm, length) == 0) return 1;
    if (end == NULL) break;
    at = end + 1;
  }
  return 0;
}

__attribute__((constructor)) static void Initialise(void) {
  LOAD(read);
  LOAD(pread);
  LOAD(pread64);
  LOAD(readv);
  LOAD(write);
  LOAD(pwrite);
  LOAD(pwrite64);
  LOAD(open);
  LOAD(open64);
  LOAD(openat);
  LOAD(openat64);
  LOAD(close);
  LOAD(fopen);
  LOAD(fopen64);
  LOAD(fclose);
  LOAD(fread);
  LOAD(fwrite);
  LOAD(fgets);
  LOAD(getc);
  LOAD(fgetc);
  LOAD(ioctl);

  int fd = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = (ssize_t)syscall(SYS_read, fd, g_comm, sizeof g_comm - 1);
    g_comm[n > 0 ? n : 0] = '\0';
    char* end = strchr(g_comm, '\n');
    if (end != NULL) *end = '\0';
    syscall(SYS_close, fd);
  }
  ReadConfig();
  CopyEnv("UPDATE_FAULT_PATH", g_path, sizeof g_path);
  CopyEnv("UPDATE_FAULT_LOG", g_log, sizeof g_log);
  CopyEnv("UPDATE_FAULT_STEP", g_step, sizeof g_step);
  const char* op = Setting("UPDATE_FAULT_OP");
  if (op != NULL && strcmp(op, "open") == 0) g_op = kOpOpen;
  if (op != NULL && strcmp(op, "write") == 0) g_op = kOpWrite;
  if (op != NULL && strcmp(op, "short") == 0) g_op = kOpShort;
  if (op != NULL && strcmp(op, "cut") == 0) g_op = kOpCut;
  g_nth = EnvNumber("UPDATE_FAULT_NTH", 0);
  g_from = EnvNumber("UPDATE_FAULT_FROM", 0);
  g_rate = EnvNumber("UPDATE_FAULT_RATE", 0);
  g_errno = (int)EnvNumber("UPDATE_FAULT_ERRNO", EIO);
  g_trace = EnvNumber("UPDATE_FAULT_TRACE", 0) != 0;
  g_random = (unsigned long)EnvNumber("UPDATE_FAULT_SEED", 1) * 2654435761UL + (unsigned long)getpid();
  g_enabled = g_path[0] != '\0' && CommSelected();
}

static int Matches(const char* path) {
  if (!g_enabled || path == NULL) return 0;
  for (const char* at = g_path; *at != '\0';) {
    const char* end = strchr(at, '|');
    size_t length = end != NULL ? (size_t)(end - at) : strlen(at);
    char text[kPathSize];
    memcpy(text, at, length);
    text[length] = '\0';
    if (length > 0 && strstr(path, text) != NULL) return 1;
    if (end == NULL) break;
    at = end + 1;
  }
  return 0;
}

extern char** environ;
static void Log(const char* op, long number, const char* path, int failed);

// A completed flash step in "cut" mode: runs the step program and waits for it.
static void Step(const char* kind, int fd) {
  if (g_op != kOpCut || g_step[0] == '\0') return;
  const char* path = fd >= 0 && fd < kMaxFds ? g_names[fd] : "?";
  Log(kind, 0, path, 0);
  char* argv[] = {g_step, (char*)kind, (char*)path, NULL};
  pid_t pid;
  if (posix_spawn(&pid, g_step, NULL, NULL, argv, environ) != 0) return;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

static void Track(int fd, const char* path) {
  if (fd < 0 || fd >= kMaxFds) return;
  if (Matches(path)) {
    strncpy(g_names[fd], path, sizeof g_names[fd] - 1);
    g_names[fd][sizeof g_names[fd] - 1] = '\0';
    atomic_store(&g_tracked[fd], 1);
  } else {
    atomic_store(&g_tracked[fd], 0);
  }
}

static int Tracked(int fd) {
  return g_enabled && fd >= 0 && fd < kMaxFds && atomic_load(&g_tracked[fd]) != 0;
}

static void Log(const char* op, long number, const char* path, int failed) {
  if (g_log[0] == '\0') return;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, g_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[768];
  int length =
      snprintf(line, sizeof line, "%s %d %s %ld %s%s\n", g_comm, (int)getpid(), op, number, path, failed ? "" : " ok");
  if (length > 0) syscall(SYS_write, fd, line, (size_t)(length < (int)sizeof line ? length : (int)sizeof line - 1));
  syscall(SYS_close, fd);
}

// Counts one call of the chosen kind and says whether it fails.
static int Decide(enum Op op, const char* name, const char* path) {
  if (op != g_op && !(op == kOpRead && g_op == kOpShort)) return 0;
  if (g_op == kOpShort && name[0] == 'f') return 0;  // stream reads
  long number = atomic_fetch_add(&g_calls, 1) + 1;
  int fail = 0;
  if (g_nth > 0) {
    fail = number == g_nth;
  } else if (g_from > 0) {
    fail = number >= g_from;
  } else if (g_rate > 0) {
    // A small linear congruential sequence is enough for spreading the faults.
    unsigned long draw = __atomic_add_fetch(&g_random, 0x9E3779B97F4A7C15UL, __ATOMIC_RELAXED);
    draw ^= draw >> 29;
    draw *= 0xBF58476D1CE4E5B9UL;
    draw ^= draw >> 32;
    fail = (long)(draw % 1000) < g_rate;
  } else if (g_op == kOpShort) {
    fail = 1;
  }
  if (fail || g_trace) Log(name, number, path, fail);
  return fail;
}

static const char* NameOf(int fd) {
  return fd >= 0 && fd < kMaxFds ? g_names[fd] : "?";
}

// --- descriptors

static int TakesMode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

static int OpenCommon(int (*real)(const char*, int, ...), const char* path, int flags, mode_t mode) {
  if (Matches(path) && Decide(kOpOpen, "open", path)) {
    errno = g_errno;
    return -1;
  }
  int fd = real(path, flags, mode);
  Track(fd, path);
  return fd;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = TakesMode(flags) ? va_arg(args, mode_t) : 0;
  va_end(args);
  return OpenCommon(real_open, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = TakesMode(flags) ? va_arg(args, mode_t) : 0;
  va_end(args);
  return OpenCommon(real_open64, path, flags, mode);
}

static int OpenAtCommon(int (*real)(int, const char*, int, ...), int dir, const char* path, int flags, mode_t mode) {
  if (Matches(path) && Decide(kOpOpen, "open", path)) {
    errno = g_errno;
    return -1;
  }
  int fd = real(dir, path, flags, mode);
  Track(fd, path);
  return fd;
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = TakesMode(flags) ? va_arg(args, mode_t) : 0;
  va_end(args);
  return OpenAtCommon(real_openat, dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = TakesMode(flags) ? va_arg(args, mode_t) : 0;
  va_end(args);
  return OpenAtCommon(real_openat64, dir, path, flags, mode);
}

int close(int fd) {
  if (fd >= 0 && fd < kMaxFds) atomic_store(&g_tracked[fd], 0);
  return real_close(fd);
}

static size_t Shortened(size_t count) {
  return count > 1 ? count / 2 : count;
}

// Whether a read on a tracked descriptor fails (errno set); in "short" mode it goes
// through with a smaller count instead.
static int ReadFails(int fd, const char* name, size_t* count) {
  if (!Tracked(fd) || !Decide(kOpRead, name, NameOf(fd))) return 0;
  if (g_op == kOpShort) {
    *count = Shortened(*count);
    return 0;
  }
  errno = g_errno;
  return 1;
}

ssize_t read(int fd, void* buffer, size_t count) {
  if (ReadFails(fd, "read", &count)) return -1;
  return real_read(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  if (ReadFails(fd, "pread", &count)) return -1;
  return real_pread(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  if (ReadFails(fd, "pread", &count)) return -1;
  return real_pread64(fd, buffer, count, offset);
}

ssize_t readv(int fd, const struct iovec* vector, int count) {
  if (Tracked(fd) && g_op != kOpShort && Decide(kOpRead, "readv", NameOf(fd))) {
    errno = g_errno;
    return -1;
  }
  return real_readv(fd, vector, count);
}

// Whether a write on a tracked descriptor fails (errno set).
static int WriteFails(int fd, const char* name) {
  if (!Tracked(fd) || !Decide(kOpWrite, name, NameOf(fd))) return 0;
  errno = g_errno;
  return 1;
}

// A write that moved bytes to a tracked descriptor is a step.
static ssize_t Written(int fd, ssize_t written) {
  if (written > 0 && Tracked(fd)) Step("write", fd);
  return written;
}

ssize_t write(int fd, const void* buffer, size_t count) {
  if (WriteFails(fd, "write")) return -1;
  return Written(fd, real_write(fd, buffer, count));
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  if (WriteFails(fd, "pwrite")) return -1;
  return Written(fd, real_pwrite(fd, buffer, count, offset));
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  if (WriteFails(fd, "pwrite")) return -1;
  return Written(fd, real_pwrite64(fd, buffer, count, offset));
}

// A device control request; in "cut" mode a completed erase on a tracked device
// is a step.
int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  int result = real_ioctl(fd, request, argument);
  if (result == 0 && request == MEMERASE && Tracked(fd)) Step("erase", fd);
  return result;
}

// --- streams: the C library reads a stream through its own internal calls, so the
// stream calls are failed here, by the stream's descriptor.

static int StreamTracked(FILE* file) {
  return file != NULL && Tracked(fileno(file));
}

static void StreamFailed(FILE* file) {
  // The error indicator of a glibc stream (_IO_ERR_SEEN), which ferror reads.
  file->_flags |= 0x20;
  errno = g_errno;
}

static FILE* FopenCommon(FILE* (*real)(const char*, const char*), const char* path, const char* mode) {
  if (Matches(path) && Decide(kOpOpen, "fopen", path)) {
    errno = g_errno;
    return NULL;
  }
  FILE* file = real(path, mode);
  if (file != NULL) Track(fileno(file), path);
  return file;
}

FILE* fopen(const char* path, const char* mode) {
  return FopenCommon(real_fopen, path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  return FopenCommon(real_fopen64, path, mode);
}

int fclose(FILE* file) {
  if (file != NULL) {
    int fd = fileno(file);
    if (fd >= 0 && fd < kMaxFds) atomic_store(&g_tracked[fd], 0);
  }
  return real_fclose(file);
}

size_t fread(void* buffer, size_t size, size_t count, FILE* file) {
  if (StreamTracked(file) && Decide(kOpRead, "fread", NameOf(fileno(file)))) {
    if (g_op == kOpShort && size != 0) return real_fread(buffer, size, Shortened(count), file);
    StreamFailed(file);
    return 0;
  }
  return real_fread(buffer, size, count, file);
}

size_t fwrite(const void* buffer, size_t size, size_t count, FILE* file) {
  if (StreamTracked(file) && Decide(kOpWrite, "fwrite", NameOf(fileno(file)))) {
    StreamFailed(file);
    return 0;
  }
  return real_fwrite(buffer, size, count, file);
}

char* fgets(char* buffer, int size, FILE* file) {
  if (StreamTracked(file) && g_op != kOpShort && Decide(kOpRead, "fgets", NameOf(fileno(file)))) {
    StreamFailed(file);
    return NULL;
  }
  return real_fgets(buffer, size, file);
}

int getc(FILE* file) {
  if (StreamTracked(file) && g_op != kOpShort && Decide(kOpRead, "getc", NameOf(fileno(file)))) {
    StreamFailed(file);
    return EOF;
  }
  return real_getc(file);
}

int fgetc(FILE* file) {
  if (StreamTracked(file) && g_op != kOpShort && Decide(kOpRead, "fgetc", NameOf(fileno(file)))) {
    StreamFailed(file);
    return EOF;
  }
  return real_fgetc(file);
}
