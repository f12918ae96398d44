#pragma once
// The update log "/var/runtime/log/update.log" and the console copy of messages.
//
// Every message is one log line "DATE TIME[MODULE LINE]" followed by the message
// text, flushed at once, and (unless it is log only) the bare text on standard
// output. The helper macros below take the source line for the position.

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

namespace frame {

// Module names shown in log lines.
inline constexpr const char* kModuleUpdate = "update.c";
inline constexpr const char* kModuleComm = "update_comm.c";
inline constexpr const char* kModuleNvram = "update_nvram.c";
inline constexpr const char* kModuleVersion = "ver_cmp.c";

inline constexpr const char* kUpdateLogPath = "/var/runtime/log/update.log";
// Mode of the update log: read by the recorder's management processes.
inline constexpr unsigned kLogFileMode = 0644;

// The process-wide log stream; null while the log is not open.
FILE* UpdateLog();

// Opening of a run: opens the log in "a+" mode (close-on-exec). When that fails,
// prints "Open log file %s failed\n" and goes on without it. A first pass notes
// where its own lines begin: DropEarlierRuns, called once the run is known to be
// the only update, then empties the log of every earlier line and keeps this run's.
// A first pass refused beside a running update leaves that update's log whole.
void OpenUpdateLog(bool first_pass);
void DropEarlierRuns();
void CloseUpdateLog();
// Opens the log at another path (tests of the line format only).
void OpenUpdateLogAt(const char* path);

// A text from outside (a package's head text, entry names, versions) as a log line
// shows it: every byte outside printable ASCII (line ends, terminal escapes) as
// "\n", "\r", "\t" or "\xHH", and a backslash doubled, so that such a text stays
// on its line and can neither forge log lines nor drive a terminal. At most `size`
// bytes are read, fewer when a zero byte ends the text.
std::string ShownText(const char* text, std::size_t size);
inline std::string ShownText(const std::string& text) {
  return ShownText(text.c_str(), text.size());
}

void LogMessage(const char* module, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogMessageV(const char* module, int line, const char* format, va_list args);

// Log line with log_format, then the console copy with console_format, both formed
// from the same arguments. A null console format prints nothing on the console.
void ReportMessage(const char* module, int line, const char* log_format, const char* console_format, ...);

// Same text in the log and on the console.
void Report(const char* module, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
// A plain line: the text followed by "\n" in the log and on the console.
void ReportLine(const char* module, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Console only, flushed.
void Console(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace frame

// Short forms that take the source line as the position.
#define UPD_LOG(module, ...) ::frame::LogMessage((module), __LINE__, __VA_ARGS__)
#define UPD_REPORT(module, ...) ::frame::Report((module), __LINE__, __VA_ARGS__)
#define UPD_REPORT_LINE(module, ...) ::frame::ReportLine((module), __LINE__, __VA_ARGS__)
#define UPD_REPORT_SPLIT(module, log_format, console_format, ...) \
  ::frame::ReportMessage((module), __LINE__, (log_format), (console_format), ##__VA_ARGS__)
