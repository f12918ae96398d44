#pragma once
// Temporary files, RSA keys, packages built with the package tool, captured log
// lines and the byte-wise reference routines of the layout, integrity and
// extraction tests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frame/log.h"
#include "package/package_constants.h"
#include "package/package_layout.h"
#include "pkgtool/keys.h"
#include "pkgtool/package_builder.h"
#include "platform/file.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace package_test {

using Bytes = std::vector<uint8_t>;

// Scratch directories, random contents and whole-file bytes from the shared test support.
using TempDir = testing_support::ScratchDir;
using testing_support::RandomBytes;
inline constexpr auto& WriteBytes = testing_support::WriteFileBytes;
inline constexpr auto& ReadBytes = testing_support::ReadFileBytes;
inline constexpr auto& ReadText = testing_support::ReadFileText;

inline void PatchByte(const std::string& path, uint64_t offset, uint8_t value) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

inline void PatchBytes(const std::string& path, uint64_t offset, const Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Reference CRC-32/MPEG-2, one byte at a time from its table.
inline uint32_t ReferenceCrc32Mpeg(const uint8_t* data, std::size_t length, uint32_t value) {
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000U) != 0 ? (c << 1) ^ 0x04C11DB7U : c << 1;
      t[i] = c;
    }
    return t;
  }();
  for (std::size_t i = 0; i < length; ++i) value = table[((value >> 24) ^ data[i]) & 0xFF] ^ (value << 8);
  return value;
}

// Reference reflected CRC-32, one byte at a time, inverted before and after.
inline uint32_t ReferenceCrc32(uint32_t value, const uint8_t* data, std::size_t length) {
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? (c >> 1) ^ 0xEDB88320U : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  value = ~value;
  for (std::size_t i = 0; i < length; ++i) value = table[(value ^ data[i]) & 0xFF] ^ (value >> 8);
  return ~value;
}

// Reference package CRC of a whole file's bytes.
inline uint32_t ReferencePackageCrc(const Bytes& file) {
  if (file.size() <= package::kDataOffset) return 0xFFFFFFFFU;
  return ReferenceCrc32Mpeg(file.data() + package::kDataOffset, file.size() - package::kDataOffset, 0xFFFFFFFFU);
}

// Reference DigSigResult of a whole file's bytes, one piece after the other.
inline Bytes ReferenceDigSigResult(Bytes file) {
  for (std::size_t i = package::kDigSigOffset; i < package::kDigSigOffset + package::kDigSigSize && i < file.size();
       ++i) {
    file[i] = 0;
  }
  Bytes result(package::kDigestSize, package::kDigSigFoldStart);
  for (std::size_t offset = 0; offset < file.size(); offset += package::kScanPieceSize) {
    const std::size_t length = std::min(package::kScanPieceSize, file.size() - offset);
    unsigned char h[SHA256_DIGEST_LENGTH];
    SHA256(file.data() + offset, length, h);
    for (std::size_t i = 0; i < package::kDigestSize; ++i) {
      result[i] ^= static_cast<uint8_t>(h[i] + package::kDigSigFoldAddend);
    }
  }
  return result;
}

// Reference format-2 message M of a whole file's bytes: "PKGSIG-2", the length as
// u64 little endian, the SHA-256 of each piece with the signature block as zeros.
inline Bytes ReferenceFormat2Message(Bytes file) {
  for (std::size_t i = package::kDigSigOffset; i < package::kDigSigOffset + package::kDigSigSize && i < file.size();
       ++i) {
    file[i] = 0;
  }
  Bytes message = {'P', 'K', 'G', 'S', 'I', 'G', '-', '2'};
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<uint8_t>(static_cast<uint64_t>(file.size()) >> (8 * i)));
  for (std::size_t offset = 0; offset < file.size(); offset += package::kScanPieceSize) {
    unsigned char h[SHA256_DIGEST_LENGTH];
    SHA256(file.data() + offset, std::min(package::kScanPieceSize, file.size() - offset), h);
    message.insert(message.end(), h, h + sizeof h);
  }
  return message;
}

// SHA-256 of a byte string.
inline Bytes Sha256Bytes(const Bytes& data) {
  Bytes h(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), h.data());
  return h;
}

// RSA key pairs, made once per size for the whole test program: the private key
// in PEM and the board's key file.
struct TestKey {
  std::string pem_path;
  std::string board_key_path;
  std::string public_pem_path;
};

inline const TestKey& KeyOfBits(int bits, int which = 0) {
  static TempDir dir;  // lives to the end of the program
  static std::map<std::pair<int, int>, TestKey> keys;
  auto found = keys.find({bits, which});
  if (found != keys.end()) return found->second;
  TestKey key;
  const std::string stem = dir.File("key" + std::to_string(bits) + "_" + std::to_string(which));
  key.pem_path = stem + ".pem";
  key.board_key_path = stem + ".pub_key";
  key.public_pem_path = stem + ".pub.pem";
  EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  EXPECT_NE(pkey, nullptr);
  FILE* out = std::fopen(key.pem_path.c_str(), "w");
  PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  out = std::fopen(key.public_pem_path.c_str(), "w");
  PEM_write_PUBKEY(out, pkey);
  std::fclose(out);
  std::string text;
  std::string error;
  EXPECT_TRUE(pkgtool::PublicKeyText(pkey, &text, &error)) << error;
  std::ofstream(key.board_key_path) << text;
  EVP_PKEY_free(pkey);
  return keys.emplace(std::make_pair(bits, which), key).first->second;
}

// The raw PKCS #1 v1.5 type-1 signature of `message` (any length the key allows).
inline Bytes SignRaw(const std::string& pem_path, const Bytes& message) {
  pkgtool::LoadedKey key;
  std::string error;
  EXPECT_TRUE(pkgtool::LoadKey(pem_path, &key, &error)) << error;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.key.get(), nullptr);
  EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  std::size_t length = 0;
  EXPECT_EQ(EVP_PKEY_sign(ctx, nullptr, &length, message.data(), message.size()), 1);
  Bytes signature(length);
  EXPECT_EQ(EVP_PKEY_sign(ctx, signature.data(), &length, message.data(), message.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  signature.resize(length);
  return signature;
}

// Writes `signature` into the DigSig block (zero after it).
inline void PutSignature(const std::string& package_path, const Bytes& signature) {
  Bytes block(package::kDigSigSize, 0);
  std::copy(signature.begin(), signature.end(), block.begin());
  PatchBytes(package_path, package::kDigSigOffset, block);
}

inline Bytes DigSigBlockOf(const std::string& package_path) {
  Bytes file = ReadBytes(package_path);
  return Bytes(file.begin() + package::kDigSigOffset, file.begin() + package::kDigSigOffset + package::kDigSigSize);
}

// A package of the default profile built with the package tool: kernel, program
// and update tool of the given sizes, random contents.
struct SamplePackage {
  std::string path;
  pkgtool::BuildSpec spec;
};

inline SamplePackage BuildSample(const TempDir& dir, std::size_t kernel, std::size_t program, std::size_t tool,
                                 const std::string& sign_key = "", const std::string& name = "Program.bin",
                                 package::SignatureFormat format = package::SignatureFormat::kFormat2) {
  SamplePackage sample;
  sample.path = dir.File(name);
  sample.spec.head.inner_version = "TKSLV300R006B13";
  sample.spec.head.aux_text = "aux";
  sample.spec.head.pub_version = "V1.2.3";
  sample.spec.head.key_text = "key";
  sample.spec.boards = {"NVR-A", "NVR-B"};
  const struct {
    int index;
    std::size_t size;
    const char* file;
  } parts[] = {{3, kernel, "uImage"}, {4, program, "program.img"}, {8, tool, "update"}};
  uint32_t seed = 11;
  for (const auto& part : parts) {
    if (part.size == 0) continue;
    WriteBytes(dir.File(part.file), RandomBytes(part.size, seed++));
    sample.spec.components.push_back(pkgtool::ComponentSource{part.index, dir.File(part.file), "", 0});
  }
  pkgtool::BuildOptions options;
  options.sign_key_path = sign_key;
  options.sign_format = format;
  std::string error;
  EXPECT_TRUE(pkgtool::BuildPackage(sample.spec, sample.path, options, &error)) << error;
  return sample;
}

// Opens the update log at a file of the test directory for the test's lifetime.
class ScopedTestLog {
 public:
  explicit ScopedTestLog(const TempDir& dir) : path_(dir.File("update.log")) { frame::OpenUpdateLogAt(path_.c_str()); }
  ~ScopedTestLog() { frame::CloseUpdateLog(); }
  ScopedTestLog(const ScopedTestLog&) = delete;
  ScopedTestLog& operator=(const ScopedTestLog&) = delete;
  std::string Text() const {
    if (frame::UpdateLog() != nullptr) std::fflush(frame::UpdateLog());
    return ReadText(path_);
  }

 private:
  std::string path_;
};

struct FileState {
  Bytes bytes;
  struct timespec mtime {};
};

inline FileState StateOf(const std::string& path) {
  FileState state;
  state.bytes = ReadBytes(path);
  struct stat st {};
  ::stat(path.c_str(), &st);
  state.mtime = st.st_mtim;
  return state;
}

inline bool SameState(const FileState& a, const FileState& b) {
  return a.bytes == b.bytes && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

}  // namespace package_test
