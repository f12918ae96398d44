#pragma once
// The command line of the package tool: build, sign, pubkey, inspect, verify.

#include <cstdio>

namespace pkgtool {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitCheckFailed = 1;  // verify: a check failed
inline constexpr int kExitBadInput = 2;     // usage, unreadable or invalid input

// Runs one command; the tool's own output goes to `out`, errors to `err`.
int RunPkgtool(int argc, char** argv, FILE* out, FILE* err);

}  // namespace pkgtool
