#pragma once
// The four tools of the executable, chosen by the first argument.

namespace entry {

using ToolHandler = int (*)(int argc, char* argv[]);

struct ToolRow {
  const char* name;
  ToolHandler handler;
};

// Exact, case-sensitive search; the first equal row wins; null when none.
ToolHandler FindTool(const char* name);

}  // namespace entry
