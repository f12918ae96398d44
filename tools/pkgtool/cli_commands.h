#pragma once
// The commands of pkgtool, each run on its parsed words with standard output
// `out`: an exit status, or UsageError for bad input.

#include <cstdio>

#include "cli.h"
#include "cli_options.h"

namespace pkgtool {

int BuildCommand(const ParsedArgs& args, FILE* out);
int SignCommand(const ParsedArgs& args, FILE* out);
int MessageCommand(const ParsedArgs& args, FILE* out);
int AttachCommand(const ParsedArgs& args, FILE* out);
int PubkeyCommand(const ParsedArgs& args, FILE* out);
int InspectCommand(const ParsedArgs& args, FILE* out);
int VerifyCommand(const ParsedArgs& args, FILE* out);
int CheckCommand(const ParsedArgs& args, FILE* out);
int ReportCommand(const ParsedArgs& args, FILE* out);

}  // namespace pkgtool
