// The primitives on mbed TLS's libmbedcrypto (the board build).

#include <mbedtls/aes.h>
#include <mbedtls/asn1.h>
#include <mbedtls/bignum.h>
#include <mbedtls/oid.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "crypto/crypto.h"

namespace crypto {
namespace {

#if MBEDTLS_VERSION_MAJOR >= 3
int Sha256Starts(mbedtls_sha256_context* ctx) {
  return mbedtls_sha256_starts(ctx, 0);
}
int Sha256Update(mbedtls_sha256_context* ctx, const unsigned char* data, std::size_t size) {
  return mbedtls_sha256_update(ctx, data, size);
}
int Sha256Finish(mbedtls_sha256_context* ctx, unsigned char* digest) {
  return mbedtls_sha256_finish(ctx, digest);
}
#else
int Sha256Starts(mbedtls_sha256_context* ctx) {
  return mbedtls_sha256_starts_ret(ctx, 0);
}
int Sha256Update(mbedtls_sha256_context* ctx, const unsigned char* data, std::size_t size) {
  return mbedtls_sha256_update_ret(ctx, data, size);
}
int Sha256Finish(mbedtls_sha256_context* ctx, unsigned char* digest) {
  return mbedtls_sha256_finish_ret(ctx, digest);
}
#endif

// An mbedtls_mpi that frees (and clears) itself.
struct Mpi {
  mbedtls_mpi value;
  Mpi() { mbedtls_mpi_init(&value); }
  ~Mpi() { mbedtls_mpi_free(&value); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
};

}  // namespace

#if defined(MBEDTLS_SHA256_PROCESS_ALT)
// The board build's library takes its SHA-256 block function from
// src/crypto/sha256_armv7.S, which finds the state words at this offset.
static_assert(MBEDTLS_VERSION_MAJOR == 2 && offsetof(mbedtls_sha256_context, state) == 8,
              "sha256_armv7.S reads the state at byte 8 of an mbed TLS 2 SHA-256 context");
#endif

const char* ImplementationName() {
#if defined(MBEDTLS_SHA256_PROCESS_ALT)
  return MBEDTLS_VERSION_STRING_FULL " (SHA-256 blocks: ARMv7 assembly)";
#else
  return MBEDTLS_VERSION_STRING_FULL;
#endif
}

// ---- SHA-256 -------------------------------------------------------------

struct Sha256::State {
  mbedtls_sha256_context ctx;
  bool ok = false;
  State() { mbedtls_sha256_init(&ctx); }
  ~State() { mbedtls_sha256_free(&ctx); }
  void Start() { ok = Sha256Starts(&ctx) == 0; }
};

Sha256::Sha256() : state_(new (std::nothrow) State) {
  if (state_) state_->Start();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;

bool Sha256::ok() const {
  return state_ && state_->ok;
}

void Sha256::Update(const void* data, std::size_t size) {
  if (!ok() || size == 0) return;
  if (Sha256Update(&state_->ctx, static_cast<const unsigned char*>(data), size) != 0) state_->ok = false;
}

Sha256Digest Sha256::Final() {
  Sha256Digest digest{};
  if (!ok()) return digest;
  if (Sha256Finish(&state_->ctx, digest.data()) != 0) {
    state_->ok = false;
    digest.fill(0);
    return digest;
  }
  state_->Start();
  return digest;
}

// ---- RSA public operation --------------------------------------------------

struct RsaPublicKey::State {
  Mpi n;
  Mpi e;
};

RsaPublicKey::RsaPublicKey(std::unique_ptr<State> state, std::size_t k) : state_(std::move(state)), k_(k) {}
RsaPublicKey::~RsaPublicKey() = default;

std::unique_ptr<RsaPublicKey> RsaPublicKey::FromNumbers(std::span<const uint8_t> n, std::span<const uint8_t> e) {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state || mbedtls_mpi_read_binary(&state->n.value, n.data(), n.size()) != 0 ||
      mbedtls_mpi_read_binary(&state->e.value, e.data(), e.size()) != 0) {
    return nullptr;
  }
  return std::unique_ptr<RsaPublicKey>(new (std::nothrow) RsaPublicKey(std::move(state), n.size()));
}

bool RsaPublicKey::Exponentiate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  Mpi s;
  Mpi m;
  return mbedtls_mpi_read_binary(&s.value, in.data(), in.size()) == 0 &&
         mbedtls_mpi_cmp_mpi(&s.value, &state_->n.value) < 0 &&
         mbedtls_mpi_exp_mod(&m.value, &s.value, &state_->e.value, &state_->n.value, nullptr) == 0 &&
         mbedtls_mpi_write_binary(&m.value, out.data(), k_) == 0;
}

// ---- AES-256 -------------------------------------------------------------

struct Aes256Ecb::State {
  mbedtls_aes_context ctx;
  bool encrypt = false;
  bool keyed = false;
  State() { mbedtls_aes_init(&ctx); }
  // Frees and clears the key schedule.
  ~State() { mbedtls_aes_free(&ctx); }
};

Aes256Ecb::Aes256Ecb(bool encrypt) : state_(new (std::nothrow) State) {
  if (state_) state_->encrypt = encrypt;
}

Aes256Ecb::~Aes256Ecb() = default;
Aes256Ecb::Aes256Ecb(Aes256Ecb&& other) noexcept = default;
Aes256Ecb& Aes256Ecb::operator=(Aes256Ecb&& other) noexcept = default;

bool Aes256Ecb::ok() const {
  return state_ != nullptr;
}

bool Aes256Ecb::SetKey(std::span<const uint8_t, kAes256KeySize> key) {
  if (!state_) return false;
  const unsigned bits = kAes256KeySize * 8;
  state_->keyed = (state_->encrypt ? mbedtls_aes_setkey_enc(&state_->ctx, key.data(), bits)
                                   : mbedtls_aes_setkey_dec(&state_->ctx, key.data(), bits)) == 0;
  return state_->keyed;
}

bool Aes256Ecb::Process(const uint8_t* in, uint8_t* out, std::size_t blocks) {
  if (!state_ || !state_->keyed) return false;
  const int mode = state_->encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (mbedtls_aes_crypt_ecb(&state_->ctx, mode, in, out) != 0) return false;
    in += kAesBlockSize;
    out += kAesBlockSize;
  }
  return true;
}

// ---- Server certificates named by an IP address ----------------------------

namespace {

// subjectAltName's iPAddress [7], primitive.
constexpr int kIpAddressTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;

// The library's verify callback, called for each certificate of the chain with the
// flags found for it; at depth 0 (the server's own) they hold the name mismatch.
int AcceptAddressName(void* data, mbedtls_x509_crt* certificate, int depth, uint32_t* flags) {
  const auto* address = static_cast<const std::span<const uint8_t>*>(data);
  if (depth != 0 || (*flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) == 0) return 0;
  if ((certificate->ext_types & MBEDTLS_X509_EXT_SUBJECT_ALT_NAME) == 0) return 0;
  for (const mbedtls_x509_sequence* name = &certificate->subject_alt_names; name != nullptr; name = name->next) {
    if (name->buf.tag == kIpAddressTag && name->buf.len == address->size() &&
        std::memcmp(name->buf.p, address->data(), address->size()) == 0) {
      *flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_CN_MISMATCH);
      break;
    }
  }
  return 0;
}

}  // namespace

bool CertificateAddressCheck::Needed() {
  return true;
}

bool CertificateAddressCheck::InstallInto(void* tls_config, std::span<const uint8_t> address) {
  if (tls_config == nullptr || (address.size() != 4 && address.size() != 16)) return false;
  std::memcpy(address_.data(), address.data(), address.size());
  view_ = std::span<const uint8_t>(address_.data(), address.size());
  mbedtls_ssl_conf_verify(static_cast<mbedtls_ssl_config*>(tls_config), AcceptAddressName, &view_);
  return true;
}

void Cleanse(void* data, std::size_t size) {
  mbedtls_platform_zeroize(data, size);
}

}  // namespace crypto
