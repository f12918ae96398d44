#pragma once
// Warnings about a package that a board would refuse or install to its harm, told
// before it ships: by `build` from what it is given, by `check` from the package.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "head_text.h"
#include "package_builder.h"
#include "profile_roles.h"

namespace pkgtool {

// One present component of the package.
struct DraftImage {
  std::optional<Role> role;  // none: an entry the profile gives no role
  int index = -1;
  std::string name;  // the file name shown in a warning
  uint64_t length = 0;
  uint32_t flash_offset = 0;
  std::string start;  // the image's first bytes (kElfIdentityBytes), read for the update tool
};

// A package as the warnings see it.
struct PackageDraft {
  HeadFields head;
  std::vector<std::string> boards;
  std::vector<DraftImage> images;
  int profile_id = 0;
  int layout_id = 0;                        // 0: no layout known
  std::optional<std::string> version_file;  // a board's "/program/.version" to compare with
};

// Every warning, each naming the image or field and the reason; empty when none.
std::vector<std::string> PackageWarnings(const PackageDraft& draft);

// The draft of a build: the images are the component files as given.
PackageDraft DraftOfBuild(const BuildSpec& spec, int layout_id);
// The draft of a built package, read from its head and table. false with `error`
// when it cannot be read.
bool DraftOfPackage(const std::string& path, int profile_id, int layout_id, PackageDraft* draft, std::string* error);

// "" or why `output` may not be written: it is the same file as one of `inputs`.
std::string OutputAmongInputs(const std::string& output, const std::vector<std::string>& inputs);

}  // namespace pkgtool
