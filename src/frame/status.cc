#include "frame/status.h"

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

}  // namespace frame
