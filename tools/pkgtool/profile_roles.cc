/*
 * Tells which entry of a package table holds which component for a device profile, and which flash
 * layout goes with it. RolesOfProfile finds the profile and turns its partition slots into entry
 * indices; MinimumCount and Describe then work on that result, so it must be filled first.
 * Describe also goes back to the profile for slots without a role. The layouts come from a
 * separate table that does not consult the profiles.
 */
#include "profile_roles.h"

#include <algorithm>

#include "frame/device_profile.h"

namespace pkgtool {

const frame::DeviceProfile* FindProfile(int profile_id) {
  for (const frame::ProfileRow& row : frame::ProfileTable()) {
    if (row.id == profile_id) return &row.profile;
  }
  return nullptr;
}

const char* RoleName(Role role) {
  switch (role) {
    case Role::kBootLoader:
      return "boot loader";
    case Role::kConfig:
      return "configuration";
    case Role::kKernel:
      return "kernel";
    case Role::kProgram:
      return "program";
    case Role::kUpdateTool:
      return "update tool";
    case Role::kCustom:
      return "customisation";
  }
  return "";
}

// Starting at -1 makes a profile without roles need 0 entries; indices 0, 2 and 5 give 6. Slots
// without a role are not counted.
int ProfileRoles::MinimumCount() const {
  int highest = -1;
  for (int i : index) highest = std::max(highest, i);
  return highest + 1;
}

// Roles are tried before slots, so a slot with a role is shown by its role name. `entry` must be 0
// or more, since -1 marks a missing role and would match it.
std::string ProfileRoles::Describe(int entry) const {
  for (Role role : kAllRoles) {
    if (IndexOf(role) == entry) return RoleName(role);
  }
  const frame::DeviceProfile* profile = FindProfile(profile_id);
  if (profile == nullptr) return "";
  for (int n = 0; n < frame::kSlotCount; ++n) {
    const frame::PartitionSlot& slot = profile->slot(n);
    if (slot.device != nullptr && slot.package_index == entry) {
      return "slot " + std::to_string(n) + " (" + slot.device + ")";
    }
  }
  return "";
}

// The result is built aside, so `roles` is unchanged when the profile is unknown.
bool RolesOfProfile(int profile_id, ProfileRoles* roles) {
  const frame::DeviceProfile* profile = FindProfile(profile_id);
  if (profile == nullptr) return false;
  ProfileRoles result;
  result.profile_id = profile_id;
  auto slot_index = [profile](int n) {
    const frame::PartitionSlot& slot = profile->slot(n);
    return slot.device != nullptr ? static_cast<int>(slot.package_index) : -1;
  };
  result.index[static_cast<int>(Role::kBootLoader)] = slot_index(frame::kSlotBootLoader);
  result.index[static_cast<int>(Role::kConfig)] = slot_index(frame::kSlotConfig);
  result.index[static_cast<int>(Role::kKernel)] = slot_index(frame::kSlotKernel);
  const int program = slot_index(frame::kSlotProgram);
  result.index[static_cast<int>(Role::kProgram)] = program;
  // These two have no slot of their own: their entries lie at fixed distances from the program's.
  // Without a program they stay -1, as adding to -1 would yield a false index.
  if (program >= 0) {
    result.index[static_cast<int>(Role::kUpdateTool)] = program + frame::kUpdateToolIndexFromProgram;
    result.index[static_cast<int>(Role::kCustom)] = program + frame::kCustomArchiveIndexFromProgram;
  }
  *roles = result;
  return true;
}

namespace {

// The flash layout each profile's boards are built with here (the board build's
// profile 9 with layout 23, and the storage builds of the other kinds).
struct ProfileLayout {
  int profile_id;
  int layout_id;
};
constexpr ProfileLayout kProfileLayouts[] = {
    {9, 23}, {12, 24}, {13, 24}, {5, 26}, {10, 26}, {15, 25}, {16, 25}, {17, 25}, {18, 25},
};

}  // namespace

int LayoutOfProfile(int profile_id) {
  for (const ProfileLayout& entry : kProfileLayouts) {
    if (entry.profile_id == profile_id) return entry.layout_id;
  }
  return 0;
}

}  // namespace pkgtool
