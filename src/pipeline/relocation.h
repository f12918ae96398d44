#pragma once
// Self relocation to RAM, the positional path that relaunches the update tool
// carried in a package, and the check of the remote address.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "frame/update_request.h"
#include "package/integrity.h"
#include "package/package_layout.h"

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

// The package tool at "/tmp/busybox" that a run may start or use (for its flash and
// decryption tools) is a private file of root that this process made
// (RememberPackageTool), that its first pass made and names in kPackageToolVariable
// ("DEVICE:INODE"), or this very executable. Anything else at that path, a file
// planted there by another user above all, is never run.
inline constexpr const char* kPackageToolVariable = "UPDATE_PACKAGE_TOOL";
void RememberPackageTool(const struct stat& made);
// Unpacks the package's update tool to "/tmp/busybox" (a file made afresh) and
// remembers it as the tool this run made. 0, or the code of CopyFileRange.
// `pieces` are the fingerprints of the package's check (null or empty: nothing was
// checked); the unpacked tool must match them, or it is refused.
int ExtractCheckedTool(const package::FileStruct& entry, const char* package_path,
                       const package::PieceFingerprints* pieces);
bool PackageToolIsOurs();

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
