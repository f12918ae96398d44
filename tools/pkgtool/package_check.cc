#include "package_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "frame/status.h"
#include "keys.h"
#include "package/integrity.h"
#include "platform/file_io.h"
#include "target_arch.h"

namespace pkgtool {
namespace {

// The linkage of the update tool stored at `row` of the package at `path`.
UpdateToolReport InspectUpdateTool(const std::string& path, const TableRow& row, bool encrypted) {
  // The linkage is set to unknown as soon as an entry exists and changes only after a successful
  // parse, so each early return below carries its reason in detail.
  UpdateToolReport report;
  report.index = row.index;
  if (row.entry.FileLength == 0) return report;
  report.linkage = ToolLinkage::kUnknown;
  if (encrypted) {
    report.detail = "encrypted";
    return report;
  }
  // Tested before the buffer is allocated, so a damaged length cannot ask for more memory than the
  // file has bytes.
  if (row.beyond_end) {
    report.detail = "it ends past the file";
    return report;
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes(row.entry.FileLength, '\0');
  if (!in.seekg(row.entry.FileOffset) || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    report.detail = "cannot read it";
    return report;
  }
  ElfLinkage linkage;
  if (!ParseElfLinkage(bytes, &linkage, &report.detail)) return report;
  report.linkage = linkage.IsStatic() ? ToolLinkage::kStatic : ToolLinkage::kDynamic;
  report.needed = linkage.needed;
  return report;
}

}  // namespace

const char* ToolLinkageName(ToolLinkage linkage) {
  switch (linkage) {
    case ToolLinkage::kAbsent:
      return "absent";
    case ToolLinkage::kStatic:
      return "static";
    case ToolLinkage::kDynamic:
      return "dynamic";
    case ToolLinkage::kUnknown:
      return "unknown";
  }
  // Reached only for a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new enumerator lacks a name.
  return "";
}

const char* SignatureStateName(SignatureState state) {
  switch (state) {
    case SignatureState::kNotChecked:
      return "not checked";
    case SignatureState::kUnsigned:
      return "unsigned";
    case SignatureState::kValid:
      return "valid";
    case SignatureState::kInvalid:
      return "invalid";
  }
  return "";
}

bool ReadHead(const std::string& path, std::vector<unsigned char>* head, uint64_t* size, std::string* error) {
  platform::UniqueFd fd = platform::OpenFile(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto facts = fd ? platform::FactsOf(fd.get()) : std::nullopt;
  if (!facts) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!facts->regular()) {
    *error = path + " is not a regular file";
    return false;
  }
  head->assign(package::kHeadSize, 0);
  if (platform::ReadFullyAt(fd.get(), head->data(), head->size(), 0) < 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  *size = facts->size;
  return true;
}

namespace {

CrcStatus CheckCrc(const package::PackageScan& scan, uint32_t expected) {
  CrcStatus status;
  status.expected = expected;
  status.code = scan.CheckCrc(expected);
  if (status.code == 0) {
    status.computed = expected;
    status.computed_known = true;
  } else if (status.code == frame::kResultFailed) {
    status.computed_known = scan.ComputedCrc(&status.computed);
  }
  return status;
}

SignatureStatus CheckSignature(const package::PackageScan& scan, const std::vector<unsigned char>& head,
                               const std::string& key_path) {
  SignatureStatus status;
  const unsigned char* block = head.data() + package::kDigSigOffset;
  status.block_empty = std::all_of(block, block + package::kDigSigSize, [](unsigned char b) { return b == 0; });
  if (key_path.empty()) {
    status.detail = "no key given";
    return status;
  }
  if (status.block_empty) {
    status.state = SignatureState::kUnsigned;
    status.detail = "the signature block is empty";
    return status;
  }
  BoardKeyFile key_file;
  std::string error;
  if (!key_file.Prepare(key_path, &error)) {
    status.state = SignatureState::kInvalid;
    status.detail = error;
    return status;
  }
  package::SignedDigest opened;
  if (frame::ConsoleFailure(package::OpenDigSig(block, &opened, key_file.path().c_str())) != 0) {
    status.state = SignatureState::kInvalid;
    status.detail = "Decrypt sha256 data failed! (not signed with this key)";
    return status;
  }
  // Both formats are checked here; the board's rule for the old one is reported.
  const package::SignatureVerdict verdict = package::VerifyPackageSignature(scan, key_file.path().c_str(), true);
  status.code = verdict.code;
  status.format = verdict.format;
  const bool fold = verdict.format == package::SignatureFormat::kFold;
  if (status.code == 0) {
    status.state = SignatureState::kValid;
    status.board_accepts = !fold || package::AcceptsFoldSignature();
    status.detail = fold ? std::string("signed digest equals DigSigResult; the fold can be forged") +
                               (status.board_accepts ? ", accepted by boards built with the migration option"
                                                     : ", boards of this build refuse it")
                         : "signed SHA-256 equals that of the package's piece list";
  } else {
    status.state = SignatureState::kInvalid;
    const bool tail_set = !fold && opened.signature_bytes < package::kDigSigSize &&
                          !std::all_of(block + opened.signature_bytes, block + package::kDigSigSize,
                                       [](unsigned char b) { return b == 0; });
    const char* what = tail_set ? "the bytes after the signature in the block are not zero"
                       : fold   ? "signed digest differs from DigSigResult (package changed after signing)"
                                : "signed SHA-256 differs from that of the package's piece list (package "
                                  "changed after signing)";
    status.detail = status.code == frame::kResultFailed
                        ? std::string(what)
                        : "the package could not be read (CheckDigSig " + std::to_string(status.code) + ")";
  }
  return status;
}

}  // namespace

CheckStatus CheckPackage(const std::string& path, uint32_t expected_crc, const std::vector<unsigned char>& head,
                         const std::string& key_path) {
  // The last argument follows the presence of a key, because CheckSignature asks the scan for the
  // digest comparison only when it has one.
  const package::PackageScan scan(path.c_str(), true, !key_path.empty());
  return CheckStatus{CheckCrc(scan, expected_crc), CheckSignature(scan, head, key_path)};
}

bool InspectPackage(const std::string& path, int profile_id, const std::string& key_path, PackageReport* report,
                    std::string* error) {
  PackageReport r;
  r.path = path;
  r.profile_id = profile_id;
  std::vector<unsigned char> head;
  if (!ReadHead(path, &head, &r.size, error)) return false;
  ProfileRoles roles;
  if (!RolesOfProfile(profile_id, &roles)) {
    *error = "unknown device profile " + std::to_string(profile_id);
    return false;
  }
  r.required_count = roles.MinimumCount();
  const unsigned char* text = head.data() + package::kHeadTextOffset;
  const void* text_end = std::memchr(text, 0, package::kHeadTextSize);
  r.head_text.assign(reinterpret_cast<const char*>(text),
                     text_end != nullptr ? static_cast<const unsigned char*>(text_end) - text : package::kHeadTextSize);
  r.head = ParseHeadText(text, package::kHeadTextSize);
  r.boards = ParseBoardList(head.data() + package::kCompatListOffset, package::kCompatListSize);

  package::FileStructTable table = package::ReadFileStructTable(path.c_str());
  r.table_read = table.count != 0;
  r.count = table.count;
  for (uint32_t i = 0; i < table.count; ++i) {
    TableRow row;
    row.index = static_cast<int>(i);
    row.entry = *table.At(static_cast<int>(i));
    row.role = roles.Describe(row.index);
    row.beyond_end =
        row.entry.FileLength != 0 && static_cast<uint64_t>(row.entry.FileOffset) + row.entry.FileLength > r.size;
    r.rows.push_back(row);
  }
  const int tool_index = roles.IndexOf(Role::kUpdateTool);
  if (tool_index >= 0 && static_cast<uint32_t>(tool_index) < r.rows.size()) {
    r.update_tool = InspectUpdateTool(path, r.rows[static_cast<std::size_t>(tool_index)],
                                      r.head.marker == package::kEncryptedMarker);
  }
  const CheckStatus checked = CheckPackage(path, PackageCrcOf(r.head), head, key_path);
  r.crc = checked.crc;
  r.signature = checked.signature;
  *report = std::move(r);
  return true;
}

}  // namespace pkgtool
