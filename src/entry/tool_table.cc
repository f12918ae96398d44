#include "entry/tool_table.h"

#include <array>
#include <cstring>

#include "entry/update_main.h"
#include "flash/flash_eraseall_tool.h"
#include "flash/flashcp_tool.h"
#include "package/aes_decrypt_tool.h"

namespace entry {
namespace {

// The "update" row leads back into UpdateMain, with the arguments shifted by one.
const std::array<ToolRow, 4> kToolTable = {{
    {"update", UpdateMain},
    {"flashcp", flash::FlashcpTool},
    {"flash_eraseall", flash::FlashEraseallTool},
    {"aes_decrypt", package::AesDecryptTool},
}};

}  // namespace

ToolHandler FindTool(const char* name) {
  if (name == nullptr) return nullptr;
  for (const ToolRow& row : kToolTable) {
    if (std::strcmp(row.name, name) == 0) return row.handler;
  }
  return nullptr;
}

}  // namespace entry
