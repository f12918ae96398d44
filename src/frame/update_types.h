#pragma once
// Update-type bits: the components of a package and of a request.

#include <cstdint>

namespace frame {

inline constexpr uint32_t kTypeKernel = 0x1;
inline constexpr uint32_t kTypeProgram = 0x2;
inline constexpr uint32_t kTypeBootLoader = 0x4;
inline constexpr uint32_t kTypeConfig = 0x8;
inline constexpr uint32_t kTypeBootLogo = 0x10;
inline constexpr uint32_t kTypeActivex = 0x20;
inline constexpr uint32_t kTypeFirstPass = 0x40;  // the package's update tool; in a request, the first pass
inline constexpr uint32_t kTypeUpdateTool = 0x40;
inline constexpr uint32_t kTypeOem = 0x80;
inline constexpr uint32_t kTypeSlaveBootLoader = 0x100;
inline constexpr uint32_t kTypeSlaveKernel = 0x200;
inline constexpr uint32_t kTypeSlaveProgram = 0x400;
inline constexpr uint32_t kTypeTvConfig = 0x800;
inline constexpr uint32_t kTypeAll = 0xa3;  // kernel, program, web control, OEM

// Transfer kinds.
inline constexpr uint16_t kTransTftp = 0;
inline constexpr uint16_t kTransFtp = 1;
inline constexpr uint16_t kTransNone = 2;
inline constexpr uint16_t kTransLocal = 3;
inline constexpr uint16_t kTransTftpAlt = 4;
inline constexpr uint16_t kTransCloud = 5;

inline constexpr bool IsTftpOrFtp(uint16_t trans_type) {
  return trans_type == kTransTftp || trans_type == kTransFtp || trans_type == kTransTftpAlt;
}

// Information modes.
inline constexpr uint16_t kInfoInnerVersion = 0;
inline constexpr uint16_t kInfoVersionAlt = 1;
inline constexpr uint16_t kInfoVersion = 20;
inline constexpr uint16_t kInfoUsage = 30;

inline constexpr const char* kPackageName = "Program.bin";
inline constexpr const char* kFetchedPackagePath = "/tmp/Program.bin";

}  // namespace frame
