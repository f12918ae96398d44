#pragma once
// Installing an accepted package: the component groups, each staged in the first
// pass and installed by the relaunched tool in the second pass.

#include <cstdint>
#include <string>

#include "frame/update_request.h"
#include "package/package_layout.h"

namespace package {

inline constexpr std::size_t kSignedDigestBytes = 33;

struct ApplicationContext {
  frame::UpdateRequest* request = nullptr;
  uint32_t group_bits = 0;
  const char* GroupName = "";
  std::string package_path;
  const FileStructTable* table = nullptr;
  uint32_t expected_crc = 0;
  // The signed digest; zero when the head step did not read it.
  unsigned char (*signed_digest)[kSignedDigestBytes] = nullptr;
};

// Application failure codes.
inline constexpr int kApplyCrcFailed = -9;
inline constexpr int kApplySignatureFailed = -12;

int ApplyPackage(ApplicationContext* context);
int ApplyComponentGroup(ApplicationContext* context);
int VerifyPackage(ApplicationContext* context);

// The name of the group of one update-type bit ("uImage.bin", ...); "All.bin" for 0xa3.
const char* GroupNameOf(uint32_t bit);

}  // namespace package
