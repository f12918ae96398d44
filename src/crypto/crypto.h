#pragma once
// The few cryptographic primitives the update tool needs: SHA-256, the raw RSA
// public operation and single AES-256 blocks. One implementation is built in,
// chosen at configure time (UPDATE_CRYPTO: OpenSSL on the host, mbed TLS on the
// board); both behave alike, down to what they refuse. Padding and signature
// formats are the callers' own, portable code over these.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace crypto {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kAesBlockSize = 16;
inline constexpr std::size_t kAes256KeySize = 32;
// Largest modulus RsaPublicKey takes, in bytes (8192 bits).
inline constexpr std::size_t kMaxModulusBytes = 1024;

using Sha256Digest = std::array<uint8_t, kSha256Size>;

// The name of the implementation built in ("OpenSSL 3.0.x", "mbed TLS 2.28.x").
const char* ImplementationName();

// Incremental SHA-256. Final() gives the digest of everything fed since the
// construction or the previous Final() and starts afresh. A moved-from object, or
// one whose library call failed, is !ok(); its Final() then gives zeros.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ok() const;
  void Update(const void* data, std::size_t size);
  Sha256Digest Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of one buffer.
Sha256Digest Sha256Of(const void* data, std::size_t size);

// An RSA public key (modulus n, public exponent e).
class RsaPublicKey {
 public:
  // The key of big-endian n and e (leading zero bytes allowed). nullptr unless n is
  // odd, greater than 1 and at most kMaxModulusBytes long, and 0 < e < n.
  static std::unique_ptr<RsaPublicKey> FromBigEndian(std::span<const uint8_t> n, std::span<const uint8_t> e);
  ~RsaPublicKey();
  RsaPublicKey(const RsaPublicKey&) = delete;
  RsaPublicKey& operator=(const RsaPublicKey&) = delete;

  // k, the length of n in bytes without leading zeros.
  std::size_t ModulusBytes() const;
  // out = in^e mod n, both k bytes big-endian. false when a size is not k, when
  // the number in `in` is not below n, or when the library fails (out is then
  // zero-filled).
  bool PublicOperation(std::span<const uint8_t> in, std::span<uint8_t> out) const;

 private:
  struct State;
  RsaPublicKey(std::unique_ptr<State> state, std::size_t k);
  // The implementation's part. FromNumbers: the key of n and e, already checked
  // and without leading zeros; null when the library fails. Exponentiate: out =
  // in^e mod n, both k bytes; false when in is not below n or the library fails.
  static std::unique_ptr<RsaPublicKey> FromNumbers(std::span<const uint8_t> n, std::span<const uint8_t> e);
  bool Exponentiate(std::span<const uint8_t> in, std::span<uint8_t> out) const;

  std::unique_ptr<State> state_;
  std::size_t k_ = 0;
};

// AES-256 on whole 16-byte blocks, each on its own (ECB, no padding). The key
// schedule is cleared when the key changes and when the object goes.
class Aes256Ecb {
 public:
  explicit Aes256Ecb(bool encrypt);
  ~Aes256Ecb();
  Aes256Ecb(Aes256Ecb&& other) noexcept;
  Aes256Ecb& operator=(Aes256Ecb&& other) noexcept;
  Aes256Ecb(const Aes256Ecb&) = delete;
  Aes256Ecb& operator=(const Aes256Ecb&) = delete;

  // false when the cipher could not be set up (nothing else will work then).
  bool ok() const;
  // false when the library fails; Process then fails until a key is set.
  bool SetKey(std::span<const uint8_t, kAes256KeySize> key);
  // Transforms `blocks` blocks from in to out (which may be the same buffer);
  // false without a key or when the library fails.
  bool Process(const uint8_t* in, uint8_t* out, std::size_t blocks);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A TLS server named by an IP address, for libcurl running on this build's library.
// mbed TLS 2.28 matches the name asked for against a certificate's DNS names only, so
// an HTTPS URL such as "https://192.0.2.7/..." would never verify. InstallInto makes
// the library's TLS configuration (what libcurl's CURLOPT_SSL_CTX_FUNCTION hands over)
// take the server certificate as named when its subjectAltName holds `address` as an
// IP address; the rest of the certificate check (chain, dates, key use) stays the
// library's. The object must outlive the connection's handshake.
class CertificateAddressCheck {
 public:
  // Whether this build's library needs it (mbed TLS; OpenSSL matches addresses itself).
  static bool Needed();
  // address: 4 (IPv4) or 16 (IPv6) bytes. false when the size is another or the
  // library does not need or take it.
  bool InstallInto(void* tls_config, std::span<const uint8_t> address);

 private:
  // The address's bytes; only the mbed TLS build's check keeps and reads them.
  [[maybe_unused]] std::array<uint8_t, 16> address_{};
  std::span<const uint8_t> view_;  // what the library's callback compares with
};

// Overwrites secret bytes in a way the compiler does not drop.
void Cleanse(void* data, std::size_t size);

}  // namespace crypto
