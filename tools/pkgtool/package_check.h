#pragma once
// Examining a package with the board's own checks: head fields, boards, table, the
// package CRC (CheckPackageCrc) and the signature (VerifyPackageSignature, either format).

#include <cstdint>
#include <string>
#include <vector>

#include "head_text.h"
#include "package/package_layout.h"
#include "package/signature.h"
#include "profile_roles.h"

namespace pkgtool {

struct CrcStatus {
  int code = 0;  // CheckPackageCrc: 0, -1 or -3
  uint32_t expected = 0;
  uint32_t computed = 0;
  bool computed_known = false;
  bool ok() const { return code == 0; }
};

enum class SignatureState { kNotChecked, kUnsigned, kValid, kInvalid };

struct SignatureStatus {
  SignatureState state = SignatureState::kNotChecked;
  bool block_empty = true;  // the DigSig block is all zero
  int code = 0;             // CheckDigSig's code when it ran
  // The format the signature block opened to with the key (kUnknown when it did
  // not open or was not checked).
  package::SignatureFormat format = package::SignatureFormat::kUnknown;
  // A valid signature that a board of this build accepts: format 2 always, the old
  // fold only with the migration option.
  bool board_accepts = false;
  std::string detail;
};
const char* SignatureStateName(SignatureState state);

struct TableRow {
  int index = 0;
  package::FileStruct entry{};
  std::string role;
  bool beyond_end = false;  // the range ends past the end of the file
};

// What the package's update tool (the program the board relaunches in the second
// pass) needs to start.
enum class ToolLinkage { kAbsent, kStatic, kDynamic, kUnknown };
struct UpdateToolReport {
  int index = -1;  // its entry in the profile
  ToolLinkage linkage = ToolLinkage::kAbsent;
  std::vector<std::string> needed;  // kDynamic: the shared libraries it names
  std::string detail;               // kUnknown: why it was not read
};
const char* ToolLinkageName(ToolLinkage linkage);

struct PackageReport {
  std::string path;
  uint64_t size = 0;
  HeadFields head;
  std::string head_text;  // as stored, up to its zero byte
  std::vector<std::string> boards;
  bool table_read = false;
  uint32_t count = 0;
  int profile_id = 0;
  int required_count = 0;
  std::vector<TableRow> rows;
  CrcStatus crc;
  SignatureStatus signature;
  UpdateToolReport update_tool;
};

// The head bytes 0 to 2047 (zero past the end of a short file). false with
// `error` when the file cannot be read.
bool ReadHead(const std::string& path, std::vector<unsigned char>* head, uint64_t* size, std::string* error);

// The board's two checks from one read of the package: the package CRC, with the
// computed value for display; and the signature (package::VerifyPackageSignature),
// of either format, saying which. An empty key path leaves the signature's state
// kNotChecked (and the digest is not computed).
struct CheckStatus {
  CrcStatus crc;
  SignatureStatus signature;
};
CheckStatus CheckPackage(const std::string& path, uint32_t expected_crc, const std::vector<unsigned char>& head,
                         const std::string& key_path);

// Everything `inspect` shows. false with `error` when the file cannot be read.
bool InspectPackage(const std::string& path, int profile_id, const std::string& key_path, PackageReport* report,
                    std::string* error);

}  // namespace pkgtool
