#pragma once
// Self relocation to RAM, the positional path that relaunches the update tool
// carried in a package, and the check of the remote address.

#include <string>
#include <vector>

#include "frame/update_request.h"

namespace pipeline {

inline constexpr const char* kRelocatedCopy = "/tmp/memupdate";
inline constexpr const char* kPackageTool = "/tmp/busybox";
inline constexpr std::size_t kSelfPathBuffer = 64;
inline constexpr std::size_t kLaunchCommandBuffer = 512;

// 0 when already running from a relocated copy; otherwise replaces the process
// with the copy, returning only a failure code.
int RelocateSelf(char* argv[]);

// The positional path: fetch, verify, extract the package's update tool and
// relaunch it with the request re-encoded plus the words this tool did not know.
int RelocateUpdate(frame::UpdateRequest* request, frame::ExtraWords* extra);

// 0 when the request needs no address or has a valid dotted IPv4 one; -1 otherwise.
int ValidateRemote(const frame::UpdateRequest& request);
int CheckIpv4Text(const char* text);

// Runs "/tmp/busybox update -local DIR WORDS... -loop" and waits for it; the
// directory and every word are one shell-quoted argument each. A command that
// does not fit its 512-byte buffer is refused, never cut.
int LaunchUpdateTool(const std::string& package_dir, const std::string& relaunch_words);
// The relaunch words one by one, as LaunchUpdateTool passes them (split at blanks).
std::vector<std::string> SplitWords(const std::string& text);

// The executable's own path from "/proc/self/exe"; false (reported) when it cannot
// be read or does not fit the 64-byte buffer.
bool ReadSelfPath(std::string* path);

}  // namespace pipeline
