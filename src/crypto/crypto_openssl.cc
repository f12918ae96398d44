// The primitives on OpenSSL's libcrypto (the host build).

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "crypto/crypto.h"

namespace crypto {
namespace {

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct BignumFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using UniqueBignum = std::unique_ptr<BIGNUM, BignumFree>;

// The digest fetched once from the default provider.
const EVP_MD* Sha256Method() {
  static const std::unique_ptr<EVP_MD, MdFree> method(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return method.get();
}

UniqueBignum FromBytes(std::span<const uint8_t> bytes) {
  return UniqueBignum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

}  // namespace

const char* ImplementationName() {
  return OpenSSL_version(OPENSSL_VERSION);
}

// ---- SHA-256 -------------------------------------------------------------

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
  ~State() { EVP_MD_CTX_free(ctx); }
  void Start() {
    ok = ctx != nullptr && Sha256Method() != nullptr && EVP_DigestInit_ex2(ctx, Sha256Method(), nullptr) == 1;
  }
};

Sha256::Sha256() : state_(new (std::nothrow) State) {
  if (!state_) return;
  state_->ctx = EVP_MD_CTX_new();
  state_->Start();
  if (!state_->ok) ERR_clear_error();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;

bool Sha256::ok() const {
  return state_ && state_->ok;
}

void Sha256::Update(const void* data, std::size_t size) {
  if (!ok() || size == 0) return;
  if (EVP_DigestUpdate(state_->ctx, data, size) != 1) {
    state_->ok = false;
    ERR_clear_error();
  }
}

Sha256Digest Sha256::Final() {
  Sha256Digest digest{};
  if (!ok()) return digest;
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, value, &length) != 1 || length != kSha256Size) {
    state_->ok = false;
    ERR_clear_error();
    return digest;
  }
  std::memcpy(digest.data(), value, kSha256Size);
  state_->Start();
  if (!state_->ok) ERR_clear_error();
  return digest;
}

// ---- RSA public operation --------------------------------------------------

struct RsaPublicKey::State {
  UniqueBignum n;
  UniqueBignum e;
};

RsaPublicKey::RsaPublicKey(std::unique_ptr<State> state, std::size_t k) : state_(std::move(state)), k_(k) {}
RsaPublicKey::~RsaPublicKey() = default;

std::unique_ptr<RsaPublicKey> RsaPublicKey::FromNumbers(std::span<const uint8_t> n, std::span<const uint8_t> e) {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) return nullptr;
  state->n = FromBytes(n);
  state->e = FromBytes(e);
  if (!state->n || !state->e) {
    ERR_clear_error();
    return nullptr;
  }
  return std::unique_ptr<RsaPublicKey>(new (std::nothrow) RsaPublicKey(std::move(state), n.size()));
}

bool RsaPublicKey::Exponentiate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  UniqueBignum s = FromBytes(in);
  UniqueBignum m(BN_new());
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  const bool ok = s && m && ctx && BN_cmp(s.get(), state_->n.get()) < 0 &&
                  BN_mod_exp(m.get(), s.get(), state_->e.get(), state_->n.get(), ctx.get()) == 1 &&
                  BN_bn2binpad(m.get(), out.data(), static_cast<int>(k_)) == static_cast<int>(k_);
  ERR_clear_error();
  return ok;
}

// ---- AES-256 -------------------------------------------------------------

struct Aes256Ecb::State {
  EVP_CIPHER_CTX* ctx = nullptr;
  bool encrypt = false;
  bool keyed = false;
  // Freeing the context clears its key schedule.
  ~State() { EVP_CIPHER_CTX_free(ctx); }
};

Aes256Ecb::Aes256Ecb(bool encrypt) : state_(new (std::nothrow) State) {
  if (!state_) return;
  state_->encrypt = encrypt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    ERR_clear_error();
    return;
  }
  state_->ctx = ctx;
}

Aes256Ecb::~Aes256Ecb() = default;
Aes256Ecb::Aes256Ecb(Aes256Ecb&& other) noexcept = default;
Aes256Ecb& Aes256Ecb::operator=(Aes256Ecb&& other) noexcept = default;

bool Aes256Ecb::ok() const {
  return state_ && state_->ctx != nullptr;
}

bool Aes256Ecb::SetKey(std::span<const uint8_t, kAes256KeySize> key) {
  if (!state_ || state_->ctx == nullptr) return false;
  state_->keyed = EVP_CipherInit_ex(state_->ctx, nullptr, nullptr, key.data(), nullptr, -1) == 1;
  if (!state_->keyed) ERR_clear_error();
  return state_->keyed;
}

bool Aes256Ecb::Process(const uint8_t* in, uint8_t* out, std::size_t blocks) {
  if (!state_ || !state_->keyed) return false;
  // EVP_CipherUpdate counts in int.
  constexpr std::size_t kMaxBlocksPerCall = (INT_MAX / kAesBlockSize) & ~std::size_t{0xFFF};
  while (blocks > 0) {
    const std::size_t now = std::min(blocks, kMaxBlocksPerCall);
    const int size = static_cast<int>(now * kAesBlockSize);
    int produced = 0;
    if (EVP_CipherUpdate(state_->ctx, out, &produced, in, size) != 1 || produced != size) {
      ERR_clear_error();
      return false;
    }
    in += size;
    out += size;
    blocks -= now;
  }
  return true;
}

bool CertificateAddressCheck::Needed() {
  return false;
}

bool CertificateAddressCheck::InstallInto(void*, std::span<const uint8_t>) {
  return false;
}

void Cleanse(void* data, std::size_t size) {
  OPENSSL_cleanse(data, size);
}

}  // namespace crypto
