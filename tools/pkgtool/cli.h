#pragma once
// The command line of the package tool: build, sign, pubkey, inspect, verify.

#include <cstdio>
#include <string>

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

// Runs one command; the tool's own output goes to `out`, errors to `err`.
int RunPkgtool(int argc, char** argv, FILE* out, FILE* err);

}  // namespace pkgtool
