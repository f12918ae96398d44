#pragma once
// Installing an accepted package: the component groups, each staged in the first
// pass and installed by the relaunched tool in the second pass.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/update_request.h"
#include "package/integrity.h"
#include "package/package_layout.h"

namespace pipeline {

struct ApplicationContext {
  frame::UpdateRequest* request = nullptr;
  uint32_t group_bits = 0;
  const char* GroupName = "";
  std::string package_path;
  const package::FileStructTable* table = nullptr;
  uint32_t expected_crc = 0;
  // The signed digest; zero when the head step did not read it.
  unsigned char (*signed_digest)[package::kSignedDigestBufferSize] = nullptr;
  // Set while the groups of an encrypted package are staged as one relaunch.
  bool one_relaunch = false;
  // Set when VerifyPackage passed in this process.
  bool package_checked = false;
  // Set once a group of this process checked the package and then decrypted it in
  // place: later groups of the process install it without checking it again.
  bool decrypted_after_check = false;
  // The fingerprints of the package's pieces as this process checked them (or as
  // its own decryption left them): every component write is read back against
  // them. Null when nothing was checked.
  std::shared_ptr<const package::PieceFingerprints> pieces;
  // Set once this process decrypted the package in place.
  bool decrypted_in_process = false;
  // Set when this pass asked the person at the terminal to confirm a boot loader
  // update and got a yes.
  bool prompted = false;
  // Set once this process copied the model files.
  bool model_files_copied = false;
};

int ApplyPackage(ApplicationContext* context);
int ApplyComponentGroup(ApplicationContext* context);
int VerifyPackage(ApplicationContext* context);

// The name of the group of one update-type bit ("uImage.bin", ...); "All.bin" for 0xa3.
const char* GroupNameOf(uint32_t bit);

// The decisions of the application, without the actions: the board runs them, and
// the package tool runs them to tell beforehand what a board will do.

// One component group in the order ApplyPackage applies them. `bits` is what
// ApplyComponentGroup is given (0xa3 for the full group).
struct ComponentGroup {
  uint32_t bits = 0;
  const char* name = "";
};
// The groups of a request's update types on the current profile.
std::vector<ComponentGroup> PlanComponentGroups(uint32_t update_type);

// The relaunches a first pass stages for these groups. A package that is
// decrypted in place by the first second pass that runs on it no longer matches
// its head's CRC and signature, so a later relaunch that checks it again would
// fail after earlier groups were written: the groups of an encrypted package are
// staged as one relaunch (their update types together, the first group's name),
// whose second pass checks the package once and installs every group. Other
// packages keep one relaunch per group.
std::vector<ComponentGroup> PlanRelaunches(const std::vector<ComponentGroup>& groups, bool encrypted);

// The groups ApplyPackage runs for a request and whether they are staged as one
// relaunch. `relaunches`: the first pass hands the package to the package's own
// update tool; `encrypted`: the package still carries its encryption marker.
struct ApplicationPlan {
  std::vector<ComponentGroup> groups;
  bool one_relaunch = false;
};
ApplicationPlan PlanApplication(uint32_t update_type, bool relaunches, bool encrypted);

// The update types ApplyComponentGroup installs for one planned group of a
// request: the full group as this board's components, the first-pass flag of the
// request kept.
uint32_t GroupUpdateTypes(uint32_t group_bits, uint32_t request_type);

// True when a first pass (first-pass flag in `types`) relaunches the package's
// own update tool instead of installing the package itself: the package carries
// that tool.
bool RelaunchesPackageTool(uint32_t types, const package::FileStructTable& table);

// True while the package still carries the encryption marker its head gave.
bool EncryptionMarkerSet();

// What a group does about the package check before its writes. Every group of a
// second pass checks the package (a first pass checked it before its first
// group); once a group of the process checked the package and then decrypted it
// in place, the package no longer matches its head, and later groups install it
// without checking again.
enum class GroupCheck { kNone, kVerify, kCheckedBeforeDecryption };
GroupCheck GroupCheckOf(uint32_t group_types, bool decrypted_after_check);

// The console line of one component write: the entry's name (within its 128
// bytes, which need not hold a terminator), length and offsets.
void ReportEntryRead(const package::FileStruct& entry);

// Number (1 to 4) of the boot loader rule that forces a boot loader write for a
// board with this local inner version, a package with this image public version
// and the boot loader revision that read_revision gives (asked afresh for every rule
// that gets that far); 0 when none holds. *revision: the last revision read.
int ForcingBootLoaderRule(const char* local_inner, const char* image_pub,
                          const std::function<std::string()>& read_revision, std::string* revision);

}  // namespace pipeline
