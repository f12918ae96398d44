#include "customisation/custom_loader.h"

#include <fcntl.h>

#include <cstdio>

#include "customisation/archive_members.h"
#include "frame/log.h"
#include "frame/shell_quote.h"
#include "frame/shell_runner.h"
#include "frame/status.h"
#include "platform/file_io.h"
#include "platform/services.h"

namespace customisation {
namespace {

using frame::kModuleUpdate;
using frame::ShellQuote;

constexpr mode_t kMergedFileMode = 0777;
constexpr mode_t kOemFolderMode = 0700;

bool FileExists(const std::string& path) {
  return platform::PathExists(path.c_str());
}

// Logs a device utility's command line and runs it.
int RunLogged(const std::string& command) {
  UPD_LOG(kModuleUpdate, "%s\n", command.c_str());
  return frame::RunShellCommand(command);
}

// Reads the next piece of a line: up to kManuInfoPieceChars characters, ending
// after a line feed when one comes first. Empty at the end of the input.
std::string ReadPiece(FILE* file) {
  std::string piece;
  while (piece.size() < kManuInfoPieceChars) {
    int c = std::getc(file);
    if (c == EOF) break;
    piece += static_cast<char>(c);
    if (c == '\n') break;
  }
  return piece;
}

bool EndsLine(const std::string& piece) {
  return !piece.empty() && piece.back() == '\n';
}

// The identity key a line belongs to: its key (the text before the first ":")
// begins with the key's name. Null for every other line.
const char* IdentityKeyOf(const std::string& line) {
  std::string key = line.substr(0, line.find(':'));
  for (const char* identity : kIdentityKeys) {
    if (key.starts_with(identity)) return identity;
  }
  return nullptr;
}

// The device's environment line for an identity key, as the environment gives it.
// Empty when the command cannot be run or prints nothing.
std::string EnvironmentLine(const char* key) {
  std::string command = std::string("cat /proc/env | grep ") + key;
  std::string line;
  auto result = platform::Processes().ReadFirstLine(command.c_str(), kManuInfoPieceChars, &line);
  if (result != platform::ProcessControl::PipeResult::kLine || line.empty()) return {};
  // The value is copied as it is; only a missing line end is added, so that the
  // line that follows in the merged file stays a line of its own.
  if (line.back() != '\n') line += '\n';
  return line;
}

bool WriteText(FILE* file, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

// Runs the preparing command (its result is not used), then writes the file with
// flash_tool; a failure is logged with the member's name.
void LoadLogoFile(const std::string& prepare_command, const std::string& written_path, const char* member_name) {
  frame::RunShellCommand(prepare_command);
  if (RunLogged("flash_tool w " + ShellQuote(written_path)) != 0) {
    UPD_LOG(kModuleUpdate, "UPDATE_LoadLogoFile %s failed.\n", member_name);
  }
}

}  // namespace

int UPDATE_AdaptManuInfo(const CustomPaths& paths) {
  const std::string source_path = paths.ManuInfoFile();
  const std::string merged_path = paths.MergedManuInfoFile();

  platform::UniqueFile source(std::fopen(source_path.c_str(), "rb"));
  if (!source) {
    UPD_REPORT(kModuleUpdate, "Read MaunInfoFile: %s failed\n", source_path.c_str());
    return -1;
  }
  frame::RunShellCommand("rm -rf " + ShellQuote(merged_path));
  platform::UniqueFd merged_fd =
      platform::OpenFile(merged_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kMergedFileMode);
  platform::UniqueFile merged = platform::StreamOf(&merged_fd, "wb");
  if (!merged) {
    UPD_REPORT(kModuleUpdate, "Write MaunInfoFile: %s failed\n", merged_path.c_str());
    return -1;
  }

  bool written = true;
  for (std::string piece = ReadPiece(source.get()); !piece.empty() && written; piece = ReadPiece(source.get())) {
    // The key is decided on the first piece of a line; an identity line is
    // replaced whole, a long line of another key is copied piece by piece.
    const char* identity = IdentityKeyOf(piece);
    std::string device_line = identity != nullptr ? EnvironmentLine(identity) : std::string();
    if (device_line.empty()) {
      written = WriteText(merged.get(), piece);
      while (written && !EndsLine(piece) && !(piece = ReadPiece(source.get())).empty()) {
        written = WriteText(merged.get(), piece);
      }
    } else {
      written = WriteText(merged.get(), device_line);
      while (!EndsLine(piece) && !(piece = ReadPiece(source.get())).empty()) {
      }
    }
  }
  if (std::ferror(source.get()) != 0) {
    UPD_REPORT(kModuleUpdate, "Read MaunInfoFile: %s failed\n", source_path.c_str());
    return -1;
  }
  // Closing flushes what is buffered; a failure there is a failed write too.
  if (std::fclose(merged.release()) != 0) written = false;
  if (!written) {
    UPD_REPORT(kModuleUpdate, "Write MaunInfoFile: %s failed\n", merged_path.c_str());
    return -1;
  }
  return 0;
}

int UPDATE_LoadManuInfo(const CustomPaths& paths) {
  const std::string source_path = paths.ManuInfoFile();
  UPD_LOG(kModuleUpdate, "UPDATE_LoadManuInfo file : %s.\n", source_path.c_str());
  if (!FileExists(source_path)) return -1;

  if (UPDATE_AdaptManuInfo(paths) != 0) {
    UPD_LOG(kModuleUpdate, "UPDATE_AdaptManuInfo file failed: %s.\n", source_path.c_str());
  } else if (RunLogged("loadtools " + ShellQuote(paths.MergedManuInfoFile()) + " ManuInfo") == 0) {
    return 0;
  }
  UPD_LOG(kModuleUpdate, "UPDATE_LoadManuInfo failed.\n");
  return -1;
}

int UPDATE_LoadCfgInfo(const std::string& file_path) {
  if (!FileExists(file_path)) return 0;
  return RunLogged("loadtools " + ShellQuote(file_path) + " CfgInfo");
}

int UPDATE_LoadCustom(const std::string& archive_path, const CustomPaths& paths) {
  const std::string oem_dir = paths.OemDir();

  // Nothing of the archive may land outside the oem folder: it is checked before
  // the device's unzip sees it, and a refused archive counts as a failed unpack.
  ArchiveCheck check = CheckArchiveMembers(archive_path);
  if (!check.safe()) {
    frame::LogFailure(kModuleUpdate, __LINE__, check.status);
    UPD_LOG(kModuleUpdate, "tar file %s failed.\n", archive_path.c_str());
    return check.status.code();
  }
  // Members beside the folder (an archiver's "__MACOSX/...") stay packed: the unpack
  // then names the folder's members only.
  std::string members;
  if (check.left_out > 0) members.append(" ").append(ShellQuote(std::string(kOemFolder) + "/*"));
  // The folder is root's own before the unzip writes into it (made afresh, mode 0700,
  // unless it already is): a link or a folder that another user put there after its
  // removal is never unpacked into.
  int result = platform::EnsurePrivateFolder(oem_dir.c_str(), kOemFolderMode) != 0
                   ? -1
                   : frame::RunShellCommand("mkdir -p " + ShellQuote(oem_dir) + ";unzip " + ShellQuote(archive_path) +
                                            members + " -d " + ShellQuote(paths.work_dir));
  if (result != 0) {
    UPD_LOG(kModuleUpdate, "tar file %s failed.\n", archive_path.c_str());
    return result;
  }

  UPDATE_LoadManuInfo(paths);

  if (UPDATE_LoadCfgInfo(paths.CfgInfoFile()) != 0) {
    UPD_LOG(kModuleUpdate, "UPDATE_LoadCfgInfo failed.\n");
  }

  // The boot logo and the packed resources go to fixed names in the work folder,
  // whose flash_tool command lines are the device's: whatever stood there is removed
  // or made afresh first, so mv and tar never write through a link there and
  // flash_tool never writes another user's file.
  const std::string logo_path = oem_dir + "/" + kBootLogoName;
  if (FileExists(logo_path)) {
    platform::RemoveEntry((paths.work_dir + "/" + kBootLogoName).c_str());
    LoadLogoFile("mv " + ShellQuote(logo_path) + " " + ShellQuote(paths.work_dir + "/"),
                 paths.work_dir + "/" + kBootLogoName, kBootLogoName);
  }

  if (FileExists(oem_dir + "/" + kResourceName)) {
    const std::string packed_path = paths.work_dir + "/" + kPackedResourceName;
    platform::Files().ClaimFile(packed_path.c_str());
    LoadLogoFile("cd " + ShellQuote(oem_dir) + ";tar zcvf " + ShellQuote(packed_path) + " " +
                     ShellQuote(kResourceName) + ";cd -",
                 packed_path, kResourceName);
  }
  return 0;
}

}  // namespace customisation
