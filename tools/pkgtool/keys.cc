/*
 * Loads RSA keys from PEM files, board key text or a token, turns them into the board's text form,
 * and makes the two kinds of package signature. Both LoadKey overloads run through LoadKeyFrom,
 * which picks the reader by the look of the path and content and then applies the same RSA and
 * size checks to every form. A passphrase is fetched only from inside OpenSSL's PEM reader,
 * through a callback that leaves its result in a PassphraseRequest. BoardKeyFile builds on the
 * loader to offer any accepted key file as a path to board text.
 */
#include "keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "package/package_layout.h"
#include "pkcs11_key.h"
#include "platform/file.h"

namespace pkgtool {
namespace {

// The deleters here let unique_ptr release OpenSSL objects on every early return; each type has
// its own free function, and they are not interchangeable.
struct BignumFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct OpensslStringFree {
  void operator()(char* text) const { OPENSSL_free(text); }
};

// Reports the earliest queued error and empties the queue, so that a later failure cannot show a
// message left over from this one.
std::string OpensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool ReadWholeFile(const std::string& path, std::string* content, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read key file " + path;
    return false;
  }
  // An empty file gives empty content here; LoadKeyFrom then refuses it as neither PEM nor key
  // text.
  std::ostringstream out;
  out << in.rdbuf();
  *content = out.str();
  return true;
}

// The run of hexadecimal digits that ends a line, as the board reads it.
bool HexAtEnd(std::string line, std::string* digits) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // The scan goes backwards from the end: in "E = 010001" the space stops it and the digits are
  // 010001. The label before them is not looked at.
  std::size_t start = line.size();
  while (start > 0 && std::isxdigit(static_cast<unsigned char>(line[start - 1])) != 0) --start;
  // No digit at the end, as in an empty line or one with a trailing space.
  if (start == line.size()) return false;
  *digits = line.substr(start);
  return true;
}

// Builds a public-only RSA key. Both numbers stay the caller's and must live until the parameters
// have been made, because the builder holds only references to them before that. Returns null on
// failure.
Pkey KeyFromNumbers(const BIGNUM* n, const BIGNUM* e) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

// The order of the lines decides: the first is the modulus, the second the exponent, whatever
// their labels say. Further lines are ignored.
bool ParseBoardText(const std::string& content, Pkey* key) {
  std::istringstream in(content);
  std::string line;
  std::string n_hex;
  std::string e_hex;
  if (!std::getline(in, line) || !HexAtEnd(line, &n_hex)) return false;
  if (!std::getline(in, line) || !HexAtEnd(line, &e_hex)) return false;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // With a null pointer BN_hex2bn allocates the number itself. It gets its owner straight away, so
  // a failure on the exponent does not leak the modulus.
  if (BN_hex2bn(&n, n_hex.c_str()) == 0) return false;
  Bignum n_owner(n);
  if (BN_hex2bn(&e, e_hex.c_str()) == 0) return false;
  Bignum e_owner(e);
  *key = KeyFromNumbers(n, e);
  return static_cast<bool>(*key);
}

// The null start value makes OpenSSL allocate a new number, which then belongs to the caller
// through `number`.
bool GetNumber(const EVP_PKEY* key, const char* name, Bignum* number) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
  number->reset(raw);
  return true;
}

// The passphrase of an encrypted PEM key, asked for by OpenSSL only when the key is
// encrypted.
struct PassphraseRequest {
  // Null means the caller offers no way to open an encrypted key, which makes the callback refuse
  // it.
  const KeyAccess* access = nullptr;
  std::string key;
  std::string what;
  // Tells an encrypted key that did not open from a file that holds no private key at all; the
  // reader returns null for both.
  bool asked = false;
  std::string error;
};

// OpenSSL takes the return value as the passphrase length, or -1 to give up. The callback has no
// way to return a message, so the reason is left in the request for LoadKeyFrom.
int PassphraseCallback(char* buffer, int size, int /*writing*/, void* data) {
  auto* request = static_cast<PassphraseRequest*>(data);
  request->asked = true;
  if (request->access == nullptr) {
    request->error = request->key + " is an encrypted private key: give its public key (pkgtool pubkey makes it)";
    return -1;
  }
  Secret secret;
  if (!ReadSecret(*request->access, request->what, &secret, &request->error)) return -1;
  // No terminator is copied, so a secret of exactly `size` bytes still fits: with a size of 1024,
  // 1024 bytes pass and 1025 are refused.
  if (secret.text().size() > static_cast<std::size_t>(size)) {
    request->error = request->what + " is longer than " + std::to_string(size) + " bytes";
    return -1;
  }
  std::memcpy(buffer, secret.text().data(), secret.text().size());
  return static_cast<int>(secret.text().size());
}

// Everything is gathered in a local LoadedKey and moved out at the very end, so a failed load
// leaves the caller's object as it was. A null `access` refuses token keys and encrypted private
// keys.
bool LoadKeyFrom(const std::string& path, const KeyAccess* access, LoadedKey* loaded, std::string* error) {
  LoadedKey result;
  std::string content;
  // Tested before any file is opened, because a token URI is not a path.
  if (IsPkcs11Uri(path)) {
    if (access == nullptr) {
      *error = path + " names a key on a token; this command takes a key file";
      return false;
    }
    if (!LoadPkcs11Key(path, *access, &result.token, &result.key, error)) return false;
    result.has_private = true;
  } else if (!ReadWholeFile(path, &content, error)) {
    return false;
  } else if (content.find("-----BEGIN") != std::string::npos) {
    // The content read above only served to recognize the form; the PEM functions want a stream of
    // their own.
    platform::UniqueFile file(std::fopen(path.c_str(), "re"));
    if (!file) {
      *error = "cannot read key file " + path;
      return false;
    }
    PassphraseRequest request;
    request.access = access;
    request.key = "the key " + path;
    request.what = "the passphrase of the key " + path;
    // A private key is tried first, since has_private depends on it. The reader calls the callback
    // only for an encrypted key, so a plain key never leads to a question.
    EVP_PKEY* key = PEM_read_PrivateKey(file.get(), nullptr, PassphraseCallback, &request);
    if (key != nullptr) {
      result.has_private = true;
    } else if (request.asked) {
      ERR_clear_error();
      *error = !request.error.empty() ? request.error
                                      : "cannot decrypt the private key " + path + ": the passphrase is wrong";
      return false;
    } else {
      // The failed private attempt has queued errors and used up the stream. Clearing and
      // rewinding let the public key be read from the start and let its own error be the one
      // reported.
      ERR_clear_error();
      std::rewind(file.get());
      key = PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr);
    }
    if (key == nullptr) {
      *error = "cannot read a PEM key from " + path + ": " + OpensslError();
      return false;
    }
    result.key.reset(key);
  } else if (ParseBoardText(content, &result.key)) {
    // Lets BoardKeyFile hand out this file directly instead of writing a copy.
    result.board_text = true;
  } else {
    ERR_clear_error();
    *error = path + " is neither a PEM key nor a key file of modulus and exponent lines";
    return false;
  }
  if (EVP_PKEY_get_base_id(result.key.get()) != EVP_PKEY_RSA) {
    *error = path + " is not an RSA key";
    return false;
  }
  // For RSA this size is the modulus length in whole bytes: a 4096-bit key has 512 and fits the
  // 512-byte signature block, a 4104-bit key has 513 and is refused.
  const int bytes = EVP_PKEY_get_size(result.key.get());
  if (bytes <= 0 || static_cast<std::size_t>(bytes) > package::kDigSigSize) {
    *error = "the key modulus of " + path + " has " + std::to_string(bytes) + " bytes, more than the " +
             std::to_string(package::kDigSigSize) + " of the signature block";
    return false;
  }
  *loaded = std::move(result);
  return true;
}

}  // namespace

bool LoadKey(const std::string& path, LoadedKey* loaded, std::string* error) {
  return LoadKeyFrom(path, nullptr, loaded, error);
}

bool LoadKey(const std::string& path, const KeyAccess& access, LoadedKey* loaded, std::string* error) {
  return LoadKeyFrom(path, &access, loaded, error);
}

// Works for private keys as well, as they carry the same public numbers. BN_bn2hex writes whole
// bytes, so the usual exponent 65537 becomes "E = 010001", a line that HexAtEnd reads back
// unchanged.
bool PublicKeyText(const EVP_PKEY* key, std::string* text, std::string* error) {
  Bignum n;
  Bignum e;
  if (!GetNumber(key, OSSL_PKEY_PARAM_RSA_N, &n) || !GetNumber(key, OSSL_PKEY_PARAM_RSA_E, &e)) {
    *error = "cannot read the public numbers of the key: " + OpensslError();
    return false;
  }
  std::unique_ptr<char, OpensslStringFree> n_hex(BN_bn2hex(n.get()));
  std::unique_ptr<char, OpensslStringFree> e_hex(BN_bn2hex(e.get()));
  if (!n_hex || !e_hex) {
    *error = "out of memory";
    return false;
  }
  *text = std::string("N = ") + n_hex.get() + "\nE = " + e_hex.get() + "\n";
  return true;
}

// No digest algorithm is set on the context, which is why OpenSSL pads the 32 bytes as they are
// and adds no DigestInfo.
bool SignDigest(EVP_PKEY* key, const unsigned char (&digest)[package::kDigestSize],
                std::vector<unsigned char>* signature, std::string* error) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    *error = "cannot set up the RSA signature: " + OpensslError();
    return false;
  }
  // The first call, without a buffer, asks for the largest possible length. The second takes that
  // as the capacity and stores the real length, to which the vector is then cut.
  std::size_t length = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &length, digest, sizeof digest) != 1) {
    *error = "cannot sign: " + OpensslError();
    return false;
  }
  signature->assign(length, 0);
  if (EVP_PKEY_sign(ctx.get(), signature->data(), &length, digest, sizeof digest) != 1) {
    *error = "cannot sign: " + OpensslError();
    return false;
  }
  signature->resize(length);
  return true;
}

// Takes the whole message and not its hash: EVP_DigestSign does the SHA-256 itself, so a caller
// that hashed first would sign the wrong thing.
bool SignFormat2(EVP_PKEY* key, const std::vector<uint8_t>& message, std::vector<unsigned char>* signature,
                 std::string* error) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pkey_ctx = nullptr;  // owned by ctx
  // The padding can be set only after the init call, which is what creates pkey_ctx.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pkey_ctx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PADDING) != 1) {
    *error = "cannot set up the RSA signature: " + OpensslError();
    return false;
  }
  std::size_t length = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
    *error = "cannot sign: " + OpensslError();
    return false;
  }
  signature->assign(length, 0);
  if (EVP_DigestSign(ctx.get(), signature->data(), &length, message.data(), message.size()) != 1) {
    *error = "cannot sign: " + OpensslError();
    return false;
  }
  signature->resize(length);
  return true;
}

BoardKeyFile::~BoardKeyFile() {
  // An empty directory name means path_ is the caller's own key file, which must stay. Otherwise
  // the file goes first, as rmdir removes only an empty directory.
  if (!temporary_dir_.empty()) {
    ::unlink(path_.c_str());
    ::rmdir(temporary_dir_.c_str());
  }
}

// Loads without a KeyAccess, so encrypted and token keys are refused. A plain private key is
// accepted, but only its public numbers reach the temporary file.
bool BoardKeyFile::Prepare(const std::string& path, std::string* error) {
  LoadedKey loaded;
  if (!LoadKey(path, &loaded, error)) return false;
  if (loaded.board_text) {
    path_ = path;
    return true;
  }
  std::string text;
  if (!PublicKeyText(loaded.key.get(), &text, error)) return false;
  // An empty TMPDIR counts as unset; otherwise the directory would be made in the root.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pkgtool-key.XXXXXX";
  // mkdtemp replaces the X characters in place, so afterwards `pattern` holds the real name. The
  // directory is open to its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make a temporary directory for the public key";
    return false;
  }
  // Recorded before the file is written, so the destructor also cleans up after a failed write.
  temporary_dir_ = pattern;
  path_ = temporary_dir_ + "/pub_key";
  platform::UniqueFile out(std::fopen(path_.c_str(), "we"));
  // The flush brings out write errors such as a full disk while they can still be reported.
  if (!out || std::fputs(text.c_str(), out.get()) < 0 || std::fflush(out.get()) != 0) {
    *error = "cannot write the public key file " + path_;
    return false;
  }
  return true;
}

}  // namespace pkgtool
