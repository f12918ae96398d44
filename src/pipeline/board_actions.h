#pragma once
// The board's executor of the install plan: every action carried out for real
// (commands, flash writes, the run state the watch reads).

#include "pipeline/install_actions.h"

namespace pipeline {

class BoardActions : public InstallActions {
 public:
  void Fail(int code) override;
  void Progress(int percent) override;
  void CompleteCheck() override;
  void RemoveProgressFiles() override;

  bool ServicesStopped() override;
  void StopServices() override;
  int PrepareEnvironment() override;
  void CopyModelFiles() override;

  int ReadHead(const frame::UpdateRequest& request, const acquisition::PackageHeadBuffers& buffers,
               std::string* package_path) override;
  int ConfirmBootLoader() override;
  int CheckValidity(const frame::UpdateRequest& request, std::span<char> head_text, std::span<char> compat_list,
                    uint32_t* expected_crc) override;
  bool HasPublicKey() override;
  int CheckPackage(const PackageCheck& check) override;

  int Shell(const std::string& command) override;
  int ExtractTool(const package::FileStruct& tool, const std::string& package_path,
                  const package::PieceFingerprints* pieces) override;
  int MakeFreshFolder(const std::string& path) override;
  int Relaunch(const RelaunchRequest& relaunch) override;
  void ApplyLanguageSettings() override;
  int ProvideTool() override;
  DecryptOutcome Decrypt(const std::string& package_path, const package::FileStructTable& table) override;
  std::shared_ptr<const package::PieceFingerprints> FingerprintPackage(const std::string& package_path) override;
  int CopyCustomArchive(const package::FileStruct& entry, const std::string& package_path) override;
  int LoadCustomisation() override;
  void StopGarbageCollection() override;
  int RepairBootEnvironment() override;
  int Write(const ComponentWrite& write) override;

  void Finishing() override;
  void WriteRecord(const char* head_text) override;
  void RemoveDownloadedPackage() override;
  void Finished() override;
};

}  // namespace pipeline
