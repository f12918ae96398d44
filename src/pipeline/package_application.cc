#include "pipeline/package_application.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acquisition/package_head.h"
#include "customisation/custom_loader.h"
#include "customisation/language_settings.h"
#include "facts/board_facts.h"
#include "flash/flash_writer.h"
#include "frame/device_profile.h"
#include "frame/log.h"
#include "frame/progress_files.h"
#include "frame/run_state.h"
#include "frame/shell_quote.h"
#include "frame/shell_runner.h"
#include "frame/update_types.h"
#include "package/decryption.h"
#include "package/extraction.h"
#include "package/integrity.h"
#include "package/verified_range.h"
#include "pipeline/board_actions.h"
#include "pipeline/install_plan.h"
#include "pipeline/relaunch_staging.h"
#include "pipeline/relocation.h"
#include "platform/file.h"
#include "platform/services.h"
#include "versions/version_context.h"

namespace pipeline {
namespace {

using frame::kModuleUpdate;

struct GroupName {
  uint32_t bit;
  const char* name;
};

constexpr GroupName kGroupNames[] = {
    {0x1, "uImage.bin"},       {0x2, "Program.bin"},       {0x4, "Uboot.bin"},          {0x8, "Config.bin"},
    {0x10, "Bootlog.bin"},     {0x20, "Activex.bin"},      {0x40, "Update.bin"},        {0x80, "Oem.bin"},
    {0x100, "SlaveUboot.bin"}, {0x200, "SlaveKernel.bin"}, {0x400, "SlaveProgram.bin"}, {0x800, "TvConfig.bin"},
};

// A boot loader rule: local inner versions it covers, the image public version
// test, and the revision threshold below which the write is forced.
struct BootLoaderRule {
  // Compared over their first 15 characters only, so a longer local version still matches; null
  // fills the unused places.
  const char* locals[4];
  const char* pub_major;       // P[3..4]
  const char* pub_minor;       // P[6..7] when P[3..4] equals pub_major; null: "not below pub_major" alone
  const char* revision_below;  // R[2..3]
};

constexpr BootLoaderRule kBootLoaderRules[] = {
    {{"TKSLV300R004B02", "TKSLV300R004B03", "TKSLV300R007B09", "TKSLV300R007B10"}, "18", "76", "07"},
    {{"TKSLV300R006B13", "MKSLV300R006B15", "MKSLV300R006B19", "RKSLV300R006B02"}, "42", "27", "12"},
    {{"TKSLV300R001B15", "TKSLV300R001B16", nullptr, nullptr}, "42", nullptr, "08"},
    {{"MKSLV500R006B01", "MKSLV500R006B02", "MKSLV500R006B03", nullptr}, "39", "10", "02"},
};

// The revision's characters 2-3 are compared: a shorter text forces nothing.
constexpr std::size_t kRevisionMinLength = 4;

// Two characters of a text from position `at`; positions past the end are absent.
std::string Pair(const char* text, std::size_t at) {
  // Near the end of the text the result shrinks instead of reading past it: "abcd" from position 3
  // gives "d", from position 4 an empty string.
  std::size_t length = std::strlen(text);
  if (at >= length) return "";
  return std::string(text + at, std::min<std::size_t>(2, length - at));
}

// Tests the cheap conditions first and reads the board's revision only when the local and image
// versions both fit. Pairs are compared as text, which orders two-digit numbers correctly. For the
// first rule an image with "18" and "80" passes, as does "19" with "10", while "18" with "75"
// fails; a revision with "05" at positions 2-3 is then below "07" and forces the write.
bool RuleHolds(const BootLoaderRule& rule, const char* local_inner, const char* image_pub,
               const std::function<std::string()>& read_revision, std::string* revision) {
  bool covered = false;
  for (const char* local : rule.locals) {
    if (local != nullptr && std::strncmp(local_inner, local, 15) == 0) covered = true;
  }
  if (!covered) return false;
  const std::string major = Pair(image_pub, 3);
  const std::string minor = Pair(image_pub, 6);
  bool image_passes = rule.pub_minor == nullptr
                          ? major >= rule.pub_major
                          : major > rule.pub_major || (major == rule.pub_major && minor >= rule.pub_minor);
  if (!image_passes) return false;
  *revision = read_revision();
  // A revision too short to hold positions 2-3 (a blank first line) says nothing
  // about the boot loader; its empty or cut pair would compare below every
  // threshold and rewrite the boot loader for no reason.
  if (revision->size() < kRevisionMinLength) return false;
  return Pair(revision->c_str(), 2) < rule.revision_below;
}

}  // namespace

// Returns string literals, so the pointer can be kept. The full set is tested apart because the
// table holds single bits; an unknown bit or a combination gives an empty string.
const char* GroupNameOf(uint32_t bit) {
  if (bit == frame::kTypeAll) return "All.bin";
  for (const GroupName& entry : kGroupNames) {
    if (entry.bit == bit) return entry.name;
  }
  return "";
}

// Returns the number of the first rule that holds, counted from 1, or 0 when none does. The
// revision is filled as soon as a rule's version tests pass, so it can hold text even when the
// result is 0.
int ForcingBootLoaderRule(const char* local_inner, const char* image_pub,
                          const std::function<std::string()>& read_revision, std::string* revision) {
  int number = 1;
  for (const BootLoaderRule& rule : kBootLoaderRules) {
    if (RuleHolds(rule, local_inner, image_pub, read_revision, revision)) return number;
    ++number;
  }
  return 0;
}

std::vector<ComponentGroup> PlanComponentGroups(uint32_t update_type) {
  std::vector<ComponentGroup> groups;
  uint32_t types = update_type;
  if (frame::IsFullUpdate(types)) {
    // The full group goes first, and the types it covers are taken out so that they are not
    // installed again one by one. Types left over, such as the boot loader, still get their own
    // groups after it.
    groups.push_back({frame::kTypeAll, GroupNameOf(frame::kTypeAll)});
    types &=
        ~(frame::kTypeKernel | frame::kTypeProgram | frame::kTypeActivex | frame::kTypeFirstPass | frame::kTypeOem);
  } else {
    types &= ~frame::kTypeFirstPass;
  }
  // Groups come out lowest bit first: when 0x5 is left, uImage.bin is followed by Uboot.bin. Bits
  // above 0x400 form no group here.
  for (uint32_t i = 0; i <= 10; ++i) {
    const uint32_t bit = 1U << i;
    if ((types & bit) != 0) groups.push_back({bit, GroupNameOf(bit)});
  }
  return groups;
}

int VerifyPackage(ApplicationContext* context) {
  BoardActions actions;
  return VerifyPackageWith(context, actions);
}

// Narrows "all" to the components this board supports. PlanComponentGroups strips the first-pass
// bit from its groups, so it is put back here for the steps that test it.
uint32_t GroupUpdateTypes(uint32_t group_bits, uint32_t request_type) {
  uint32_t types =
      group_bits == frame::kTypeAll ? frame::CurrentProfile().supported_types & frame::kTypeAll : group_bits;
  if ((request_type & frame::kTypeFirstPass) != 0) types |= frame::kTypeFirstPass;
  return types;
}

bool RelaunchesPackageTool(uint32_t types, const package::FileStructTable& table) {
  if ((types & frame::kTypeFirstPass) == 0) return false;
  const package::FileStruct* tool =
      table.At(frame::CurrentProfile().slot(frame::kSlotProgram).package_index + frame::kUpdateToolIndexFromProgram);
  return tool != nullptr && tool->FileLength != 0;
}

bool EncryptionMarkerSet() {
  return std::strcmp(versions::TheVersionContext().EncryptionMarker, package::kEncryptedMarker) == 0;
}

GroupCheck GroupCheckOf(uint32_t group_types, bool decrypted_after_check) {
  if ((group_types & frame::kTypeFirstPass) != 0) return GroupCheck::kNone;
  return decrypted_after_check ? GroupCheck::kCheckedBeforeDecryption : GroupCheck::kVerify;
}

void ReportEntryRead(const package::FileStruct& entry) {
  const std::string_view name = package::EntryNameOf(entry);
  UPD_REPORT(kModuleUpdate, "read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n",
             frame::ShownText(name.data(), name.size()).c_str(), static_cast<int>(entry.FileLength),
             static_cast<int>(entry.FileOffset), static_cast<int>(entry.FlashOffset));
}

int ApplyComponentGroup(ApplicationContext* context) {
  BoardActions actions;
  return ApplyComponentGroupWith(context, actions);
}

// Merges the groups of an encrypted package into one that carries the first group's name: 0x1 and
// 0x4 become a single 0x5 called "uImage.bin". A plain package or a single group passes through
// unchanged.
std::vector<ComponentGroup> PlanRelaunches(const std::vector<ComponentGroup>& groups, bool encrypted) {
  if (!encrypted || groups.size() < 2) return groups;
  ComponentGroup together{0, groups.front().name};
  for (const ComponentGroup& group : groups) {
    // The full group stands for this board's components of "all".
    together.bits |=
        group.bits == frame::kTypeAll ? frame::CurrentProfile().supported_types & frame::kTypeAll : group.bits;
  }
  return {together};
}

ApplicationPlan PlanApplication(uint32_t update_type, bool relaunches, bool encrypted) {
  ApplicationPlan plan;
  plan.groups = PlanComponentGroups(update_type);
  // Only a first pass that relaunches the package's tool stages the groups
  // together; one that installs the package itself runs every group in turn.
  if (relaunches) {
    std::vector<ComponentGroup> staged = PlanRelaunches(plan.groups, encrypted);
    // Must be worked out before the move empties staged; it is true only when merging really made
    // the list shorter.
    plan.one_relaunch = staged.size() < plan.groups.size();
    plan.groups = std::move(staged);
  }
  return plan;
}

int ApplyPackage(ApplicationContext* context) {
  BoardActions actions;
  return ApplyPackageWith(context, actions);
}

}  // namespace pipeline
