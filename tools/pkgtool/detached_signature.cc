#include "detached_signature.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "keys.h"
#include "package/package_layout.h"
#include "package/signature.h"
#include "platform/file.h"
#include "platform/file_io.h"

namespace pkgtool {
namespace {

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool ReadAll(const std::string& path, std::vector<unsigned char>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteAll(FILE* out, const std::vector<uint8_t>& bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && std::fflush(out) == 0;
}

// RSASSA-PKCS1-v1_5 with SHA-256: what `openssl dgst -sha256 -sign` makes.
bool VerifiesOver(EVP_PKEY* key, const std::vector<unsigned char>& signature, const std::vector<uint8_t>& message) {
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* key_ctx = nullptr;
  const bool verified =
      ctx && EVP_DigestVerifyInit(ctx.get(), &key_ctx, EVP_sha256(), nullptr, key) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(key_ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return verified;
}

}  // namespace

bool WriteSigningMessage(const std::string& package_path, const std::string& output_path, FILE* standard_output,
                         std::string* error) {
  std::vector<uint8_t> message;
  if (!package::Format2MessageOfFile(package_path, &message).ok()) {
    *error = "cannot read the package " + package_path;
    return false;
  }
  if (output_path == "-") {
    if (!WriteAll(standard_output, message)) {
      *error = "cannot write the message to standard output";
      return false;
    }
    return true;
  }
  platform::UniqueFile out(std::fopen(output_path.c_str(), "wbe"));
  if (!out) {
    *error = "cannot write " + output_path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = WriteAll(out.get(), message);
  if (std::fclose(out.release()) != 0 || !written) {
    std::remove(output_path.c_str());
    *error = "cannot write " + output_path;
    return false;
  }
  return true;
}

bool AttachSignature(const std::string& package_path, const std::string& signature_path, const std::string& key_path,
                     std::string* error) {
  LoadedKey key;
  if (!LoadKey(key_path, &key, error)) return false;
  std::vector<unsigned char> signature;
  if (!ReadAll(signature_path, &signature)) {
    *error = "cannot read the signature file " + signature_path;
    return false;
  }
  const std::size_t modulus_bytes = static_cast<std::size_t>(EVP_PKEY_get_size(key.key.get()));
  if (signature.size() != modulus_bytes) {
    *error = "the signature " + signature_path + " has " + std::to_string(signature.size()) +
             " bytes; a signature of the key " + key_path + " has " + std::to_string(modulus_bytes) +
             " (raw bytes, as openssl dgst -sign writes them)";
    return false;
  }
  std::vector<uint8_t> message;
  if (!package::Format2MessageOfFile(package_path, &message).ok()) {
    *error = "cannot read the package " + package_path;
    return false;
  }
  if (!VerifiesOver(key.key.get(), signature, message)) {
    *error = "the signature " + signature_path + " is not the SHA-256 signature of the message of " + package_path +
             " under the key " + key_path +
             ": made with another key, over another message, or the package changed after its message was written; "
             "nothing written";
    return false;
  }
  platform::UniqueFd fd = platform::OpenFile(package_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (!fd) {
    *error = "cannot open " + package_path + " for writing: " + std::strerror(errno);
    return false;
  }
  const std::optional<platform::FileFacts> facts = platform::FactsOf(fd.get());
  if (!facts || facts->size < package::kHeadSize) {
    *error = package_path + " is too short to be a package (no complete head)";
    return false;
  }
  std::vector<unsigned char> block(package::kDigSigSize, 0);
  std::memcpy(block.data(), signature.data(), signature.size());
  if (platform::WriteFullyAt(fd.get(), block.data(), block.size(), package::kDigSigOffset) !=
      static_cast<ssize_t>(block.size())) {
    *error = "cannot write the signature block of " + package_path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace pkgtool
