#include "pipeline/relaunch_staging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "frame/device_profile.h"
#include "frame/log.h"
#include "frame/progress_files.h"
#include "frame/shell_quote.h"
#include "frame/shell_runner.h"
#include "frame/update_types.h"
#include "package/extraction.h"
#include "pipeline/relocation.h"
#include "platform/file_io.h"
#include "platform/services.h"

namespace pipeline {
namespace {

using frame::kModuleComm;
using frame::kModuleUpdate;

constexpr const char* kRelocatedPackage = "/tmp/Program.bin";

// Strictly smaller, because the terminator takes a byte too: 512 characters fit the 513-byte
// buffers of PackageLink, 513 do not.
bool Fits(const std::string& text, std::size_t buffer) {
  return text.size() < buffer;
}

}  // namespace

int MakePackageLink(PackageLink* link) {
  if (platform::MakeHardLink(link->package_path, link->link_path) != 0) {
    UPD_REPORT(kModuleComm, "failed to create hard link %s for %s, error %s\n", link->link_path, link->package_path,
               std::strerror(errno));
    return -1;
  }
  UPD_LOG(kModuleComm, "create hard link %s success\n", link->link_path);
  return 0;
}

void RestorePackageName(const PackageLink& link) {
  // When the relaunched tool left the package name in place, both names are links
  // of one file and rename() would do nothing: the extra name is removed instead,
  // so that the link lives only while the relaunched tool runs.
  const auto at_link = platform::FactsAt(link.link_path);
  const auto at_package = platform::FactsAt(link.package_path);
  if (at_link && at_package && at_link->SameFileAs(*at_package)) {
    if (platform::UnlinkPath(link.link_path) != 0) {
      UPD_REPORT(kModuleComm, "failed to rename %s to %s, error: %s\n", link.link_path, link.package_path,
                 std::strerror(errno));
    }
    return;
  }
  if (std::rename(link.link_path, link.package_path) != 0) {
    UPD_REPORT(kModuleComm, "failed to rename %s to %s, error: %s\n", link.link_path, link.package_path,
               std::strerror(errno));
  }
}

std::string RelaunchWords(uint32_t group_types, bool one_relaunch, uint16_t force) {
  std::string words;
  // Groups staged as one relaunch (an encrypted package) are named word by word.
  if (one_relaunch) {
    frame::AppendComponentWords(group_types, &words);
  } else {
    frame::AppendTypeWord(group_types, 0, &words);
  }
  frame::AppendForceReboot(force, 0, &words);
  return words;
}

int StageRelaunch(const std::string& package, const char* group_name, const std::string& words, PackageLink* link) {
  const char* package_path = package.c_str();
  UPD_REPORT(kModuleUpdate, "update dir: %s \n", "/tmp");

  bool relocate = false;
  if (package != kRelocatedPackage) {
    long type = 0;
    if (platform::Files().FileSystemType(package_path, &type) != 0) {
      UPD_REPORT(kModuleUpdate, "update check fs of file %s error %s.\n", package_path, std::strerror(errno));
      relocate = true;
    } else if (type != kTmpfsMagic && type != kRamfsMagic) {
      UPD_REPORT(kModuleUpdate, "update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).\n", package_path,
                 static_cast<unsigned long>(type), static_cast<unsigned long>(kTmpfsMagic),
                 static_cast<unsigned long>(kRamfsMagic));
      relocate = true;
    }
  }
  UPD_REPORT(kModuleUpdate, "update path check bin: %s, need: %s, Relocale: %u \n", package_path, kRelocatedPackage,
             relocate ? 1U : 0U);

  char directory[512] = {};
  if (relocate) {
    UPD_REPORT(kModuleUpdate, "update relocate %s -> %s\n", package_path, kRelocatedPackage);
    // "--": a package path that begins with "-" is a file, not an option of cp; and
    // cp writes into a file of this process, not through a link planted at the copy.
    std::string command = "cp -f -- " + frame::ShellQuote(package) + " " + kRelocatedPackage;
    int copied = platform::Files().ClaimFile(kRelocatedPackage) != 0 ? -1 : frame::RunShellCommand(command);
    if (copied != 0) {
      UPD_LOG(kModuleUpdate, "relocate cmd %s failed.\n", command.c_str());
      return copied;
    }
    std::strcpy(directory, "/tmp");
  } else if (package::PackageDirOf(package_path, directory) != 0) {
    return -1;
  }

  std::string link_path = std::string(directory) + "/ln" + group_name;
  std::string linked_package = std::string(directory) + "/" + frame::kPackageName;
  if (!Fits(link_path, sizeof link->link_path) || !Fits(linked_package, sizeof link->package_path)) {
    UPD_REPORT(kModuleComm, "failed to create hard link %s for %s, error %s\n", link_path.c_str(),
               linked_package.c_str(), std::strerror(ENAMETOOLONG));
    return -1;
  }
  std::strcpy(link->link_path, link_path.c_str());
  std::strcpy(link->package_path, linked_package.c_str());

  if (!platform::LinkFactsAt(link->link_path)) {
    if (MakePackageLink(link) != 0) return -1;
    link->made = 1;
  }
  frame::ReportProgress(20);
  return pipeline::LaunchUpdateTool(directory, words);
}

}  // namespace pipeline
