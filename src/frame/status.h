#pragma once
// The outcome of a step inside the subsystems: a code of the result table
// (frame/result_code.h) and, when the step failed, the words that tell what failed.
// A step returns it as its value; it does not print. The operation at the edge of
// a subsystem (the one its callers know by its code) reports the words where the
// step's failure used to be reported, and passes the code on.
//
//   frame::Status ReadHead(...) {
//     if (...) return frame::Status::Failure(frame::kResultReadFailed, "Read head failed\n");
//     return {};
//   }
//   ...
//   if (frame::Status s = ReadHead(...); !s.ok()) return frame::ReportFailure(kModuleUpdate, __LINE__, s);

#include <cstdarg>
#include <string>
#include <utility>

#include "frame/result_code.h"

namespace frame {

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;

  // A failure with its code (a non-zero code of the result table, or another
  // non-zero code a subsystem documents) and its words, as they are reported: the
  // message text with its own line end, or empty when the failure has no words.
  static Status Failure(int code, std::string words) { return Status(code, std::move(words)); }

  bool ok() const noexcept { return code_ == kResultOk; }
  int code() const noexcept { return code_; }
  const std::string& words() const noexcept { return words_; }

 private:
  Status(int code, std::string words) : code_(code == kResultOk ? kResultFailed : code), words_(std::move(words)) {}

  int code_ = kResultOk;
  std::string words_;
};

// The edges: report a failed status's words (nothing when it succeeded or has
// none) and give its code. ReportFailure writes them to the log and the console,
// LogFailure to the log only, ConsoleFailure to the console only.
int ReportFailure(const char* module, int line, const Status& status);
int LogFailure(const char* module, int line, const Status& status);
int ConsoleFailure(const Status& status);

// The words of a failure formed as printf forms them, whole (no length limit).
std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string PrintedV(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

}  // namespace frame
