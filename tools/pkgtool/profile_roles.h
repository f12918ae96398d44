#pragma once
// The package entry indices that a device profile gives the components.

#include <string>

#include "frame/device_profile.h"

namespace pkgtool {

enum class Role { kBootLoader, kConfig, kKernel, kProgram, kUpdateTool, kCustom };
inline constexpr Role kAllRoles[] = {Role::kBootLoader, Role::kConfig,     Role::kKernel,
                                     Role::kProgram,    Role::kUpdateTool, Role::kCustom};

// "boot loader", "configuration", "kernel", "program", "update tool", "customisation".
const char* RoleName(Role role);

struct ProfileRoles {
  int profile_id = 0;
  // Entry index of each role, -1 when the profile has none.
  int index[6] = {-1, -1, -1, -1, -1, -1};

  int IndexOf(Role role) const { return index[static_cast<int>(role)]; }
  // Entries a package table must hold for this profile: one past the highest index.
  int MinimumCount() const;
  // What the profile does with entry `entry`: a role name, "slot N (device)" for a
  // slot without a role of its own, or "" when nothing reads the entry.
  std::string Describe(int entry) const;
};

// Profile `profile_id` of frame::ProfileTable(); nullptr when unknown.
const frame::DeviceProfile* FindProfile(int profile_id);

// The roles of profile `profile_id` (frame::ProfileTable()); false when unknown.
bool RolesOfProfile(int profile_id, ProfileRoles* roles);

// The flash layout that boards of profile `profile_id` are built with, or 0 when
// no layout is known for the profile.
int LayoutOfProfile(int profile_id);

}  // namespace pkgtool
