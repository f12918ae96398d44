/*
 * Finds a tool's handler by exact, case-sensitive name; a null or unknown name gives a null
 * handler, which must be tested before the call.
 */
#include "frame/tool_table.h"

#include <array>
#include <cstring>

#include "frame/update_main.h"

namespace frame {
namespace {

const std::array<ToolRow, 1> kToolTable = {{
    {"update", UpdateMain},
}};

}  // namespace

ToolHandler FindTool(const char* name) {
  if (name == nullptr) return nullptr;
  for (const ToolRow& row : kToolTable) {
    if (std::strcmp(row.name, name) == 0) return row.handler;
  }
  return nullptr;
}

}  // namespace frame
