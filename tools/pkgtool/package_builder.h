#pragma once
// Builds a firmware package: head texts, compatible boards, the sub-image table
// and the component data, the CRC in field 3, optionally the signature.
//
// Layout: the table follows the head at 2052; the component data starts at 4096,
// in entry order, each component at a multiple of 4096 with at least 16 zero bytes
// between the end of one component and the start of the next. Absent entries have
// length, offset and flash offset 0.
//
// A build runs in stages on a temporary file next to the output, renamed into
// place only when every stage succeeded:
//   1. the plain component bytes are written at their offsets;
//   2. every StoredBytesTransform runs on every present component, in place and
//      without changing its length (encryption of the stored bytes);
//   3. the package CRC is computed over what is stored and the head is written;
//   4. the package is signed when a key is given.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "head_text.h"
#include "key_access.h"
#include "keys.h"
#include "package/package_layout.h"
#include "package/signature.h"
#include "profile_roles.h"

namespace pkgtool {

inline constexpr uint32_t kComponentAlignment = 4096;
inline constexpr uint32_t kComponentGap = 16;
// Entries that fit between byte 2052 and byte 4096.
inline constexpr uint32_t kMaxTableEntries = (package::kDataOffset - package::kTableOffset) / package::kFileStructSize;

struct ComponentSource {
  int index = -1;
  std::string path;
  std::string name;  // empty: the file's base name
  uint32_t flash_offset = 0;
};

struct BuildSpec {
  HeadFields head;  // package_crc is filled in by the build
  std::vector<std::string> boards;
  std::vector<ComponentSource> components;
  int profile_id = 9;
  uint32_t count = 0;  // 0: as many entries as the profile and the components need
};

// One present component of the package being built.
struct StoredComponent {
  int package_fd;  // read-write
  int index;
  const package::FileStruct& entry;
  const BuildSpec& spec;
  const ProfileRoles& roles;
};
// Transforms a component's stored bytes in place (same length) before the CRC is
// computed. false with `error` set stops the build.
using StoredBytesTransform = std::function<bool(const StoredComponent& component, std::string* error)>;

struct BuildOptions {
  std::vector<StoredBytesTransform> transforms;
  std::string sign_key_path;  // empty: unsigned; a PEM private key or a "pkcs11:" URI
  KeyAccess sign_access;      // the passphrase or PIN of that key
  // The signature's format: format 2, or the old fold only on request.
  package::SignatureFormat sign_format = package::SignatureFormat::kFormat2;
};

// The table of a build: entries with names, lengths, offsets and flash offsets.
// `sizes` holds the byte count of each component of spec.components.
bool PlanTable(const BuildSpec& spec, const std::vector<uint64_t>& sizes, std::vector<package::FileStruct>* table,
               std::string* error);

// Builds the package at output_path. false with `error` set; no output then.
bool BuildPackage(const BuildSpec& spec, const std::string& output_path, const BuildOptions& options,
                  std::string* error);

// Loads a key that can sign: a PEM private key (opened with the secret of
// `access` when it is encrypted) or a key on a token. false with `error` set.
bool LoadSigningKey(const std::string& key_path, const KeyAccess& access, LoadedKey* key, std::string* error);

// Signs the package in its DigSig block: format 2 (the SHA-256 RSA signature of M,
// package::Format2Message), or the old fold (the raw signature of DigSigResult)
// when asked for.
bool SignPackageFile(const std::string& package_path, const std::string& key_path, std::string* error,
                     package::SignatureFormat format = package::SignatureFormat::kFormat2);
bool SignPackageFile(const std::string& package_path, const std::string& key_path, const KeyAccess& access,
                     std::string* error, package::SignatureFormat format = package::SignatureFormat::kFormat2);
// Same on an open read-write package, with a key from LoadSigningKey.
bool SignPackageFd(int fd, const LoadedKey& key, std::string* error,
                   package::SignatureFormat format = package::SignatureFormat::kFormat2);
// The format-2 message M of an open package, from one read of it.
bool Format2MessageOfFd(int fd, std::vector<uint8_t>* message, std::string* error);
// Writes a signature (at most 512 bytes) at the start of the DigSig block of an
// open package, the rest of the block zero.
bool WriteSignatureBlock(int fd, const std::vector<unsigned char>& signature, std::string* error);

}  // namespace pkgtool
