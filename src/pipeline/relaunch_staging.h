#pragma once
// The first pass of a component group: unpack the package's update tool, keep the
// package in RAM under a hard link, and relaunch the tool on it for the group.

#include <cstdint>
#include <string>

#include "pipeline/package_application.h"

namespace pipeline {

inline constexpr long kTmpfsMagic = 0x01021994;
inline constexpr long kRamfsMagic = 0x858458F6;

struct PackageLink {
  char link_path[513] = {};
  char package_path[513] = {};
  uint32_t made = 0;
};

// The request words of the relaunch of one staged group (`group_types` without
// the first-pass flag): the groups of one relaunch word by word, a single group
// as its own word, then the force and reboot words.
std::string RelaunchWords(uint32_t group_types, bool one_relaunch, uint16_t force);

// The first pass of a group after the package's update tool was unpacked: keep
// the package in RAM under a hard link and run the tool on it with these words.
int StageRelaunch(const std::string& package_path, const char* group_name, const std::string& words, PackageLink* link);
int MakePackageLink(PackageLink* link);
void RestorePackageName(const PackageLink& link);

}  // namespace pipeline
