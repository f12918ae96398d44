#pragma once
// The actions an update pass is made of. The pass and the steps of its component
// groups (install_plan.h) decide what happens, in which order and with which
// messages; an executor carries the actions out. The board's executor
// (board_actions.h) runs them for real; the package tool's recording executor
// runs none and notes what the board would do.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "acquisition/package_head.h"
#include "frame/update_request.h"
#include "package/integrity.h"
#include "package/package_layout.h"

namespace pipeline {

// A package check: the package CRC unless skip_crc, and the signature block the
// check's own read of the package finds when the board has a key.
struct PackageCheck {
  std::string package_path;
  uint32_t expected_crc = 0;
  bool skip_crc = false;
  // Receives the fingerprints of the package's pieces when the check passed.
  package::PieceFingerprints* pieces = nullptr;
};

// One component write, with everything the board's writer is given and what the
// pass knows about it.
struct ComponentWrite {
  const char* component = "";  // "kernel", "boot loader", "program", "configuration"
  const char* group = "";      // the group's name
  int entry_index = 0;
  package::FileStruct entry{};  // all zero when the table has no such entry
  const char* device = nullptr;
  const char* partition = "";  // the layout row's name
  uint64_t partition_size = 0;
  uint64_t partition_offset = 0;  // the layout row's chip address
  int32_t storage_kind = 0;
  std::string package_path;
  int forcing_rule = 0;       // 1 to 4: written because that boot loader rule holds
  bool after_prompt = false;  // the person at the terminal confirmed it in this pass
  bool after_decryption = false;
  // What the package check of this process saw of the package's pieces: the write
  // is read back against them. Null when nothing was checked.
  std::shared_ptr<const package::PieceFingerprints> pieces;
};

// A relaunch of the package's update tool for one group (or the groups staged
// together), after the tool was extracted.
struct RelaunchRequest {
  std::string words;  // the relaunch words, "-loop" not included
  const char* group = "";
  std::string package_path;
};

// Outcome of decrypting the package in place.
enum class DecryptOutcome { kDone, kDecryptFailed, kMarkerNotCleared };

class InstallActions {
 public:
  virtual ~InstallActions() = default;

  // The run: failure codes and progress as the watch sees them.
  virtual void Fail(int code) = 0;
  virtual void Progress(int percent) = 0;
  virtual void CompleteCheck() = 0;
  virtual void RemoveProgressFiles() = 0;

  // The running system.
  virtual bool ServicesStopped() = 0;
  virtual void StopServices() = 0;
  virtual int PrepareEnvironment() = 0;
  virtual void CopyModelFiles() = 0;

  // The package and the board's verdict on it.
  virtual int ReadHead(const frame::UpdateRequest& request, const acquisition::PackageHeadBuffers& buffers,
                       std::string* package_path) = 0;
  virtual int ConfirmBootLoader() = 0;  // 0 when confirmed
  virtual int CheckValidity(const frame::UpdateRequest& request, std::span<char> head_text, std::span<char> compat_list,
                            uint32_t* expected_crc) = 0;
  virtual bool HasPublicKey() = 0;
  virtual int CheckPackage(
      const PackageCheck& check) = 0;  // 0, frame::kResultCrcFailed or kResultSignatureFailed, no message

  // The steps of a component group.
  virtual int Shell(const std::string& command) = 0;
  // The package's update tool to "/tmp/busybox", checked against `pieces` (the
  // package as this process checked it; null when nothing was checked).
  virtual int ExtractTool(const package::FileStruct& tool, const std::string& package_path,
                          const package::PieceFingerprints* pieces) = 0;
  virtual int Relaunch(const RelaunchRequest& relaunch) = 0;
  virtual void ApplyLanguageSettings() = 0;
  // Makes the folder at path afresh, root's own, mode 0700 (whatever stood there is
  // removed first). 0, or -1.
  virtual int MakeFreshFolder(const std::string& path) = 0;
  virtual int ProvideTool() = 0;
  virtual DecryptOutcome Decrypt(const std::string& package_path, const package::FileStructTable& table) = 0;
  // The fingerprints of the package as it is now (after this process decrypted it
  // in place); null when it cannot be read.
  virtual std::shared_ptr<const package::PieceFingerprints> FingerprintPackage(const std::string& package_path) = 0;
  virtual int CopyCustomArchive(const package::FileStruct& entry, const std::string& package_path) = 0;
  virtual int LoadCustomisation() = 0;
  virtual void StopGarbageCollection() = 0;
  virtual int RepairBootEnvironment() = 0;  // rewrite both copies' CRCs; 0 when done
  virtual int Write(const ComponentWrite& write) = 0;

  // The end of a pass that installed the package.
  virtual void Finishing() = 0;
  virtual void WriteRecord(const char* head_text) = 0;
  virtual void RemoveDownloadedPackage() = 0;
  virtual void Finished() = 0;
};

}  // namespace pipeline
