#pragma once
// RSA keys of the package signature: loading, the board's "/.pub_key" text, and
// signing a package digest.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "key_access.h"
#include "package/package_constants.h"

namespace pkgtool {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct LoadedKey {
  // What a key kept on a token needs while it is used (the engine that reaches the
  // token); declared first, so that it ends after the key.
  std::shared_ptr<void> token;
  Pkey key;
  bool has_private = false;
  // The file was already in the board's key-file form (modulus and exponent lines).
  bool board_text = false;
};

// Loads an RSA key: a PEM private key, a PEM public key, or the board's key-file
// text. The modulus may be at most 512 bytes (the signature block). false with
// `error` set otherwise. An encrypted private key is refused: it needs the
// overload with a KeyAccess.
bool LoadKey(const std::string& path, LoadedKey* loaded, std::string* error);
// The same, and an encrypted PEM private key opened with the secret of `access`; a
// "pkcs11:" URI names a private key on a token (pkcs11_key.h), its PIN the secret.
bool LoadKey(const std::string& path, const KeyAccess& access, LoadedKey* loaded, std::string* error);

// The board's "/.pub_key" text for a key: "N = <hex>\nE = <hex>\n".
bool PublicKeyText(const EVP_PKEY* key, std::string* text, std::string* error);

// The old fold signature: the PKCS #1 v1.5 type-1 signature of the raw 32-byte
// digest (no DigestInfo), as many bytes as the modulus. It can be forged; only for
// boards that still need it during a migration (docs/signature.md).
bool SignDigest(EVP_PKEY* key, const unsigned char (&digest)[package::kDigestSize],
                std::vector<unsigned char>* signature, std::string* error);

// The format-2 signature of a message M (package::Format2Message):
// RSASSA-PKCS1-v1_5 with SHA-256, what `openssl dgst -sha256 -sign KEY` makes of M;
// as many bytes as the modulus.
bool SignFormat2(EVP_PKEY* key, const std::vector<uint8_t>& message, std::vector<unsigned char>* signature,
                 std::string* error);

// A file holding the board's key text for a key, removed when this ends: the key
// file DecryptDigSig reads.
class BoardKeyFile {
 public:
  BoardKeyFile() = default;
  ~BoardKeyFile();
  BoardKeyFile(const BoardKeyFile&) = delete;
  BoardKeyFile& operator=(const BoardKeyFile&) = delete;

  // Uses `path` itself when it is in board form, otherwise writes a temporary file.
  bool Prepare(const std::string& path, std::string* error);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string temporary_dir_;
};

}  // namespace pkgtool
