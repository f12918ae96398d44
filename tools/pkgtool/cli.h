#pragma once
// The command line of the package tool: build, sign, pubkey, inspect, verify.

#include <cstdio>
#include <string>
#include <vector>

#include "check_command.h"

namespace pkgtool {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitCheckFailed = 1;  // verify: a check failed
inline constexpr int kExitBadInput = 2;     // usage, unreadable or invalid input

// The commands "check" and "report" come from the library pkgtool_check, which links
// the update run's pipeline; the executable installs them. Without them these commands
// say so and end with status 2.
using CheckRunner = int (*)(const CheckRequest& request, FILE* out, std::string* error);
using ReportRunner = int (*)(const std::string& folder, FILE* out, std::string* error);
void InstallRehearsalCommands(CheckRunner check, ReportRunner report);

// "pkgtool 2.1 (the board's update tool v2.01, profile 9, layout 23)".
std::string VersionLine();

// The help texts and the options of every command (decrypt included), from which
// the manual page and the shell completion are made.
struct CommandHelp {
  std::string name;
  std::string help;
  std::vector<std::string> options;
};
const char* MainHelp();
std::vector<CommandHelp> CommandHelps();

// Runs one command; the tool's own output goes to `out`, errors to `err`.
int RunPkgtool(int argc, char** argv, FILE* out, FILE* err);

}  // namespace pkgtool
