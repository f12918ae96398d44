#include "pipeline/relocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "acquisition/package_head.h"
#include "acquisition/transfers.h"
#include "frame/device_profile.h"
#include "frame/log.h"
#include "frame/result_code.h"
#include "frame/run_state.h"
#include "frame/shell_quote.h"
#include "frame/shell_runner.h"
#include "frame/update_types.h"
#include "package/extraction.h"
#include "package/integrity.h"
#include "package/package_layout.h"
#include "package/verified_range.h"
#include "pipeline/install_plan.h"
#include "platform/file.h"
#include "platform/file_io.h"
#include "platform/services.h"

namespace pipeline {
namespace {

using frame::kModuleComm;
using frame::kModuleUpdate;

// The PackageCrc field of a head text: field 3, first 10 characters, decimal.
uint32_t HeadCrcField(const char* head_text, std::size_t size) {
  // strnlen() bounds the text, since the head buffer need not hold a terminator.
  std::string text(head_text, strnlen(head_text, size));
  std::size_t start = 0;
  // Fields count from 0, so three separators are skipped: in "a$b$c$1234567890123$d" start ends up
  // at the 1 and the result is 1234567890. A text with fewer than three separators gives 0.
  for (int field = 0; field < 3; ++field) {
    std::size_t dollar = text.find('$', start);
    if (dollar == std::string::npos) return 0;
    start = dollar + 1;
  }
  // Without a closing separator the length is huge and substr() stops at the end of the text, so a
  // last field is read as well.
  std::string crc = text.substr(start, text.find('$', start) - start).substr(0, 10);
  return static_cast<uint32_t>(std::strtoul(crc.c_str(), nullptr, 10));
}

bool ReadAt(const char* path, off_t offset, void* buffer, std::size_t size) {
  platform::UniqueFd fd = platform::OpenFile(path, O_RDONLY);
  if (!fd) return false;
  return platform::ReadFullyAt(fd.get(), buffer, size, static_cast<uint64_t>(offset)) >= 0;
}

}  // namespace

std::vector<std::string> SplitWords(const std::string& text) {
  // Without iostreams: their locale machinery is a large part of a static build.
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
    const std::size_t start = i;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) == 0) ++i;
    if (i > start) words.emplace_back(text, start, i - start);
  }
  return words;
}

bool ReadSelfPath(std::string* path) {
  char buffer[kSelfPathBuffer] = {};
  ssize_t length = platform::Files().ReadLink("/proc/self/exe", buffer, sizeof buffer);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
    // A path that does not fit is refused: a cut path would name another file.
    UPD_REPORT(kModuleUpdate, "read update link failed, error: %s\n", std::strerror(length < 0 ? errno : ENAMETOOLONG));
    return false;
  }
  path->assign(buffer, static_cast<std::size_t>(length));
  return true;
}

int RelocateSelf(char* argv[]) {
  std::string self;
  if (!ReadSelfPath(&self)) return -1;
  if (self == kRelocatedCopy || self == kPackageTool) return 0;
  std::string command = "cp  -f " + frame::ShellQuote(self) + " " + kRelocatedCopy;
  // cp writes into a file this process has just made: whatever stood at the copy's
  // path (a link to another file, another user's program) is replaced, never written
  // through; and only a copy that is root's own private file is started.
  int copied = platform::Files().ClaimFile(kRelocatedCopy) != 0 ? -1 : frame::RunShellCommand(command);
  struct stat copy {};
  if (copied == 0 && !platform::Files().PrivateFileStatus(kRelocatedCopy, &copy)) copied = -1;
  if (copied != 0) {
    UPD_LOG(kModuleComm, "failed to exec cmd %s, iRet %d\n", command.c_str(), copied);
    return copied;
  }
  int started = platform::Processes().ExecReplace(kRelocatedCopy, argv);
  UPD_LOG(kModuleComm, "failed to start progress %s \n", kRelocatedCopy);
  return started != 0 ? started : -1;
}

int CheckIpv4Text(const char* text) {
  int group = 0;
  int dots = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c >= '0' && *c <= '9') {
      ++group;
    } else if (*c == '.') {
      if (group == 0 || group > 3) {
        UPD_REPORT_LINE(kModuleUpdate, "ip address  error(j)");
        return -1;
      }
      ++dots;
      group = 0;
    } else {
      return -1;
    }
  }
  if (dots == 3 && group >= 1 && group <= 3) return 0;
  UPD_REPORT_LINE(kModuleUpdate, "ip address  error(i)");
  return -1;
}

// The three transfer types named first return before RemoteAddr is looked at, so the field may be
// empty for them. For other types an empty address prints the usage.
int ValidateRemote(const frame::UpdateRequest& request) {
  if (request.TransType == frame::kTransNone || request.TransType == frame::kTransLocal ||
      request.TransType == frame::kTransCloud) {
    return 0;
  }
  if (request.RemoteAddr[0] == '\0') {
    frame::PrintUsage();
    return -1;
  }
  int valid = CheckIpv4Text(request.RemoteAddr);
  if (valid != 0) UPD_REPORT(kModuleUpdate, "invalid remote address: %s\n", request.RemoteAddr);
  return valid;
}

namespace {

// The package tool that this process made (or found made by its first pass).
struct ToolIdentity {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
};
ToolIdentity made_tool;

std::string IdentityText(dev_t device, ino_t inode) {
  return std::to_string(static_cast<unsigned long long>(device)) + ":" +
         std::to_string(static_cast<unsigned long long>(inode));
}

}  // namespace

namespace {

// Feeds the file just made at "/tmp/busybox" (the very file of `made`) to
// `expected`; true when it matches.
bool ToolMatches(package::VerifiedRange* expected, const struct stat& made) {
  platform::UniqueFd tool = platform::OpenFile(kPackageTool, O_RDONLY | O_NOFOLLOW);
  std::optional<platform::FileFacts> facts = tool ? platform::FactsOf(tool.get()) : std::nullopt;
  if (!facts || facts->device != static_cast<uint64_t>(made.st_dev) ||
      facts->inode != static_cast<uint64_t>(made.st_ino)) {
    return false;
  }
  expected->Begin();
  std::vector<uint8_t> block(package::kCopyBufferSize);
  for (;;) {
    ssize_t got = platform::ReadFully(tool.get(), block.data(), block.size());
    if (got < 0) return false;
    if (got == 0) break;
    expected->Feed(block.data(), static_cast<std::size_t>(got));
  }
  return expected->Matches();
}

}  // namespace

void RememberPackageTool(const struct stat& made) {
  made_tool = ToolIdentity{true, made.st_dev, made.st_ino};
}

bool PackageToolIsOurs() {
  struct stat tool {};
  if (!platform::Files().PrivateFileStatus(kPackageTool, &tool)) return false;
  if (made_tool.known && made_tool.device == tool.st_dev && made_tool.inode == tool.st_ino) return true;
  const char* named = std::getenv(kPackageToolVariable);
  if (named != nullptr && IdentityText(tool.st_dev, tool.st_ino) == named) return true;
  struct stat self {};
  return platform::Files().SelfStatus(&self) && platform::SameFile(self, tool);
}

int ExtractCheckedTool(const package::FileStruct& entry, const char* package_path,
                       const package::PieceFingerprints* pieces) {
  int extracted = package::ExtractUpdateTool(entry, package_path);
  if (extracted != 0) return extracted;
  struct stat made {};
  if (!platform::Files().PrivateFileStatus(kPackageTool, &made)) {
    UPD_LOG(kModuleUpdate, "unpack update to %s failed.\n", kPackageTool);
    return frame::kResultOpenFailed;
  }
  // The tool's bytes must be those that the check of this process saw: a package
  // file that changed after its check (another user's file, a stick that answers
  // differently on a second read) never gets its tool started.
  if (pieces != nullptr && pieces->file_length != 0) {
    package::VerifiedRange verified(*pieces, package_path, entry.FileOffset, entry.FileLength);
    if (verified.Covered() && !ToolMatches(&verified, made)) {
      UPD_REPORT(kModuleUpdate, "unpacked %s differs from the checked package, not started.\n", kPackageTool);
      return frame::kResultReadFailed;
    }
  }
  RememberPackageTool(made);
  return 0;
}

int LaunchUpdateTool(const std::string& package_dir, const std::string& relaunch_words) {
  std::string command =
      std::string("chmod +x ") + kPackageTool + ";" + kPackageTool + " update -local " + frame::ShellQuote(package_dir);
  for (const std::string& word : SplitWords(relaunch_words)) command.append(" ").append(frame::ShellQuote(word));
  command += " -loop";
  if (command.size() >= kLaunchCommandBuffer) {
    UPD_REPORT(kModuleUpdate, "Launch update cmd (%s) failed\n", command.c_str());
    return -1;
  }
  UPD_LOG(kModuleUpdate, "%s\n", command.c_str());
  UPD_REPORT(kModuleUpdate, "Launch update cmd (%s)\n", command.c_str());
  // The relaunched tool is told which file this process made and checked as its
  // tool, so that it uses that one for its own tools and nothing planted later.
  const std::string run = made_tool.known ? std::string("export ") + kPackageToolVariable + "=" +
                                                IdentityText(made_tool.device, made_tool.inode) + ";" + command
                                          : command;
  int result = frame::RunShellCommand(run, command);
  if (result != 0) UPD_REPORT(kModuleUpdate, "Launch update cmd (%s) failed\n", command.c_str());
  return result;
}

int RelocateUpdate(frame::UpdateRequest* request, frame::ExtraWords* extra) {
  if (request->TransType > frame::kTransCloud) {
    frame::PrintUsage();
    return -1;
  }
  int valid = ValidateRemote(*request);
  if (valid != 0) {
    frame::CloseUpdateLog();
    return valid;
  }
  const frame::PackageNames names = frame::MakePackageNames(*request);
  int fetched = acquisition::FetchPackage(*request, names.remote);
  if (fetched != 0) {
    UPD_REPORT_LINE(kModuleUpdate, "Get File failed.");
    frame::FailRun(fetched);
    return fetched;
  }
  const char* package_path = names.local.c_str();
  package::FileStructTable table = package::ReadFileStructTable(package_path);
  if (table.count == 0) {
    UPD_REPORT_LINE(kModuleUpdate, "update failed! please try again!");
    frame::FailRun(-1);
    return -1;
  }
  const int tool_index =
      frame::CurrentProfile().slot(frame::kSlotProgram).package_index + frame::kUpdateToolIndexFromProgram;
  const package::FileStruct* tool = table.At(tool_index);
  if (tool == nullptr || tool->FileLength == 0) {
    UPD_REPORT_LINE(kModuleComm, "RelocateUpdate failed.");
    frame::FailRun(0);
    return -1;
  }

  // Nothing from the package runs before it is verified: the same check as the
  // package application's.
  PackageCheck check;
  check.package_path = package_path;
  check.skip_crc = request->ForceFlag == 1;
  // The tool is unpacked only when its bytes are those this check saw.
  package::PieceFingerprints pieces;
  check.pieces = &pieces;
  int checked = frame::kResultOk;
  if (!check.skip_crc) {
    char head_text[package::kHeadTextSize] = {};
    if (!ReadAt(package_path, package::kHeadTextOffset, head_text, sizeof head_text)) checked = frame::kResultCrcFailed;
    check.expected_crc = HeadCrcField(head_text, sizeof head_text);
  }
  if (checked == frame::kResultOk) {
    checked = CheckPackageFile(
        check, platform::PathExists(acquisition::kPublicKeyPath) ? acquisition::kPublicKeyPath : nullptr);
  }
  if (checked == frame::kResultCrcFailed) {
    UPD_REPORT_LINE(kModuleUpdate, "update check crc failed.");
    frame::FailRun(-9);
    return -9;
  }
  if (checked != frame::kResultOk) {
    UPD_REPORT_LINE(kModuleUpdate, "update check digital signature failed.");
    frame::FailRun(-12);
    return -12;
  }

  int extracted = ExtractCheckedTool(*tool, package_path, &pieces);
  if (extracted != 0) {
    UPD_REPORT_LINE(kModuleComm, "RelocateUpdate failed.");
    frame::FailRun(extracted);
    return extracted;
  }
  char directory[512] = {};
  if (package::PackageDirOf(package_path, directory) != 0) return -1;
  std::string words;
  frame::BuildRelaunchWords(*request, *extra, &words);
  return LaunchUpdateTool(directory, words);
}

}  // namespace pipeline
