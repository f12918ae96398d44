#include "frame/log.h"

#include <cstring>
#include <mutex>
#include <string>

#include "frame/shell_runner.h"
#include "platform/file.h"
#include "platform/services.h"

namespace frame {
namespace {

FILE* update_log = nullptr;

// Where this run's lines begin in a first pass's log, until the earlier runs' lines
// before them are dropped; -1 when there is nothing to drop.
long earlier_runs_end = -1;

// The log stream, not inherited by the programs the tool starts. The recorder's
// management processes and service staff read the log: it is readable by all,
// whatever the tool's creation mask.
FILE* OpenLogStream(const char* path) {
  FILE* stream = std::fopen(path, "a+e");
  if (stream != nullptr) platform::SetStreamMode(stream, kLogFileMode);
  return stream;
}

void WritePrefix(const char* module, int line) {
  platform::LocalTime now = platform::SystemClock().Now();
  char date[12];
  char time[12];
  std::snprintf(date, sizeof date, "%.4d-%.2d-%.2d", now.year, now.month, now.day);
  std::snprintf(time, sizeof time, "%.2d:%.2d:%.2d", now.hour, now.minute, now.second);
  std::fprintf(update_log, "%s %s[%s %d]", date, time, module, line);
}

}  // namespace

std::string ShownText(const char* text, std::size_t size) {
  std::string shown;
  if (text == nullptr) return shown;
  for (std::size_t i = 0; i < size && text[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n':
        shown += "\\n";
        break;
      case '\r':
        shown += "\\r";
        break;
      case '\t':
        shown += "\\t";
        break;
      case '\\':
        shown += "\\\\";
        break;
      default:
        if (c < 0x20 || c > 0x7e) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          shown += escaped;
        } else {
          shown += static_cast<char>(c);
        }
    }
  }
  return shown;
}

FILE* UpdateLog() {
  return update_log;
}

void OpenUpdateLogAt(const char* path) {
  CloseUpdateLog();
  update_log = OpenLogStream(path);
  if (update_log == nullptr) Console("Open log file %s failed\n", path);
}

void OpenUpdateLog(bool first_pass) {
  OpenUpdateLogAt(kUpdateLogPath);
  earlier_runs_end = -1;
  if (!first_pass) return;
  // A log that cannot be opened is removed all the same, and opened again then.
  earlier_runs_end = 0;
  if (update_log != nullptr && std::fseek(update_log, 0, SEEK_END) == 0) earlier_runs_end = std::ftell(update_log);
}

void DropEarlierRuns() {
  if (earlier_runs_end < 0) return;
  std::string own_lines;
  if (update_log != nullptr) {
    std::fflush(update_log);
    if (std::fseek(update_log, earlier_runs_end, SEEK_SET) == 0) {
      char block[4096];
      std::size_t got;
      while ((got = std::fread(block, 1, sizeof block, update_log)) > 0) own_lines.append(block, got);
    }
    CloseUpdateLog();
  }
  earlier_runs_end = -1;
  RunShellCommand("rm -rf /var/runtime/log/update.log");
  // The log was open before (or failed to open, which was said then).
  update_log = OpenLogStream(kUpdateLogPath);
  if (update_log != nullptr && !own_lines.empty()) {
    std::fwrite(own_lines.data(), 1, own_lines.size(), update_log);
    std::fflush(update_log);
  }
}

void CloseUpdateLog() {
  if (update_log != nullptr) {
    std::fclose(update_log);
    update_log = nullptr;
  }
}

void LogMessageV(const char* module, int line, const char* format, va_list args) {
  if (update_log == nullptr) return;
  // One locked stream operation per line keeps the two threads' lines whole.
  flockfile(update_log);
  WritePrefix(module, line);
  std::vfprintf(update_log, format, args);
  std::fflush(update_log);
  funlockfile(update_log);
}

void LogMessage(const char* module, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessageV(module, line, format, args);
  va_end(args);
}

void ReportMessage(const char* module, int line, const char* log_format, const char* console_format, ...) {
  va_list args;
  va_start(args, console_format);
  if (log_format != nullptr) {
    va_list copy;
    va_copy(copy, args);
    LogMessageV(module, line, log_format, copy);
    va_end(copy);
  }
  if (console_format != nullptr) {
    std::vprintf(console_format, args);
    std::fflush(stdout);
  }
  va_end(args);
}

void Report(const char* module, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  LogMessageV(module, line, format, copy);
  va_end(copy);
  std::vprintf(format, args);
  std::fflush(stdout);
  va_end(args);
}

void ReportLine(const char* module, int line, const char* format, ...) {
  std::string with_end(format);
  with_end += '\n';
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  LogMessageV(module, line, with_end.c_str(), copy);
  va_end(copy);
  std::vprintf(with_end.c_str(), args);
  std::fflush(stdout);
  va_end(args);
}

void Console(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

}  // namespace frame
