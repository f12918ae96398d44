#include "frame/result_code.h"

namespace frame {

std::string ExitStatusMeaning(int exit_status, bool check_only) {
  if (exit_status == ExitStatusOf(kResultOk)) {
    return check_only ? "accepted: the check passed" : "accepted: the update was installed";
  }
  for (const ResultRow& row : kResultTable) {
    if (row.meaning != nullptr && ExitStatusOf(row.code) == exit_status) return row.meaning;
  }
  return "failed with status " + std::to_string(exit_status);
}

}  // namespace frame
