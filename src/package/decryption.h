#pragma once
// Decryption of an encrypted package in place: the boot loader, the kernel and the
// four parts of the program component, each range by one aes_decrypt process of
// the package's own update tool, all six at once.

#include <array>
#include <cstdint>
#include <string>

#include "frame/status.h"
#include "package/package_layout.h"
#include "package/record_cipher.h"

namespace package {

inline constexpr const char* kKeyFactorFilePath = "/var/tmp/update_keyfac";
inline constexpr const char* kDecryptToolPath = "/tmp/busybox";

inline constexpr int kDecryptJobCount = 6;
inline constexpr int kProgramPartCount = 4;
// Key-factor file: one record per job, the name then the 64-byte key-factor block.
inline constexpr uint32_t kKeyFactorRecordSize = 192;
inline constexpr uint32_t kKeyFactorNameSize = 128;
inline constexpr uint32_t kKeyFactorBlockOffset = 128;

// One range to decrypt. Written before the threads start, then only read.
struct DecryptJob {
  std::string package_path;
  FileStruct file{};  // FileName, FileLength and FileOffset of the range
  std::string key_factor_path;
  uint32_t key_factor_offset = 0;  // of the range's block in the key-factor file
};

// Where the key-factor file goes and which executable holds the aes_decrypt tool.
// The product uses the fixed paths; tests point them elsewhere.
struct DecryptPaths {
  std::string key_factor_path = kKeyFactorFilePath;
  std::string tool_path = kDecryptToolPath;
};

// The four parts of the program entry: whole 272-byte records, the first
// (records mod 4) parts one record longer, at consecutive offsets from the
// entry's FileOffset. The last FileLength mod 272 bytes belong to no part.
// Each part is named "<name>-part<p>".
std::array<FileStruct, kProgramPartCount> SplitProgramEntry(const FileStruct& program);

// The shell command of one job: the tool with "aes_decrypt" and its six options,
// every value shell-quoted.
std::string DecryptCommandOf(const DecryptJob& job, const std::string& tool_path);

// Decrypts the boot loader, kernel and program ranges of the package in place.
// 0 when all six ranges were decrypted; -1, or the error of a thread that could
// not be started, otherwise. The key-factor file exists only during the call.
int DecryptPackage(const char* package_path, uint32_t sub_image_count, const FileStruct* table,
                   const char* key_factor_text);
int DecryptPackage(const char* package_path, uint32_t sub_image_count, const FileStruct* table,
                   const char* key_factor_text, const DecryptPaths& paths);

// Indices of the encrypted components in the sub-image table.
struct EncryptedEntries {
  int boot_loader = -1;
  int kernel = -1;
  int program = -1;
};
// The indices that the current device profile gives.
EncryptedEntries EncryptedEntriesOfProfile();

// The builder's side, one component: encrypts the entry's range of the open
// package in place, the program entry in whole records (its remainder stays plain,
// as no program part covers it), any other entry over its full length. Success, or
// kResultReadFailed, kResultWriteFailed or kResultFailed (the cipher), without words.
frame::Status EncryptComponent(int fd, const FileStruct& entry, bool is_program, const char* key_factor_text);

// The builder's side, whole package: encrypts the boot loader, kernel and program ranges of a
// finished package file in place, exactly as DecryptPackage undoes it. The file
// must have its final size (a last sample may take the byte after a range). Does
// not touch the head: the caller sets the "ECI" marker and the checksums. Success,
// or a failure whose words say why: no package, ranges that overlap (or a range
// whose last sample is the first byte of another range, which the parallel
// decryption could not restore), a file that cannot be opened (kResultOpenFailed),
// or a component that could not be encrypted (EncryptComponent's code).
frame::Status EncryptPackageComponents(const char* package_path, const FileStruct* table, uint32_t count,
                                       const char* key_factor_text, const EncryptedEntries& entries);

}  // namespace package
