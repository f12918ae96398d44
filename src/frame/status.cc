#include "frame/status.h"

#include <cstdio>

#include "frame/log.h"

namespace frame {

int ReportFailure(const char* module, int line, const Status& status) {
  if (!status.ok() && !status.words().empty()) Report(module, line, "%s", status.words().c_str());
  return status.code();
}

int LogFailure(const char* module, int line, const Status& status) {
  if (!status.ok() && !status.words().empty()) LogMessage(module, line, "%s", status.words().c_str());
  return status.code();
}

int ConsoleFailure(const Status& status) {
  if (!status.ok() && !status.words().empty()) Console("%s", status.words().c_str());
  return status.code();
}

std::string Printed(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = PrintedV(format, arguments);
  va_end(arguments);
  return text;
}

std::string PrintedV(const char* format, va_list arguments) {
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<std::size_t>(length));
  }
  va_end(again);
  return text;
}

}  // namespace frame
