#pragma once
// The record cipher of encrypted packages, shared by the aes_decrypt tool and the
// package builder.
//
// A range of the package is a run of records of 16 cells of `interval` bytes. One
// byte of every cell is sampled (cell 0: its first byte; later cells: the byte at
// the generator state modulo the interval); the 16 samples of a record form one
// AES-256 block, stored encrypted, while every other byte stays plain. Record r of
// a range is transformed with the base key advanced r + 1 times. A final piece too
// short for 16 samples stays plain; its 16th sample may be the byte just past the
// range, in which case that byte is transformed too (when the file holds it).
//
// Interval 0 means no sampling: the range is a run of whole 16-byte blocks, each
// with the next key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "package/encryption_constants.h"

namespace package {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kKeyFactorSize = 64;
inline constexpr std::size_t kKeyFactorTextMax = 64;
inline constexpr std::size_t kCipherBlockSize = 16;

using RecordKey = std::array<uint8_t, kKeySize>;
using KeyFactorBlock = std::array<uint8_t, kKeyFactorSize>;

uint8_t RotateLeft(uint8_t value, unsigned amount);

// The 64-byte block: the filler byte everywhere, then the first 64 characters of
// the key-factor text over its beginning (no terminating zero).
KeyFactorBlock MakeKeyFactor(std::string_view key_factor_text);

// K0[i] = F[i] XOR F[63 - i].
RecordKey BaseKeyOf(const KeyFactorBlock& block);

// One key step in place: k[0] ^= rotl(k[31]), then k[j] ^= rotl(k[j - 1]) for j = 1..31
// with the k[j - 1] just computed.
void StepKey(RecordKey& key);

// Offsets of the sampled byte inside each of the 16 cells for an interval > 0.
std::array<uint32_t, kSampleBytes> SampleOffsets(uint32_t interval);

// The key-factor text of a head text (the first 256 bytes of a package): the first
// 64 characters of fields 0, 2 and 4 ("$"-separated) joined without separator.
std::string KeyFactorTextOfHead(std::string_view head_text);

enum class CipherDirection { kDecrypt, kEncrypt };

// One AES-256 block context (ECB, no padding), re-keyed for every block.
class BlockCipher {
 public:
  explicit BlockCipher(CipherDirection direction);
  ~BlockCipher();
  BlockCipher(const BlockCipher&) = delete;
  BlockCipher& operator=(const BlockCipher&) = delete;

  bool ok() const { return cipher_.ok(); }
  // Transforms one 16-byte block in place with key; false when the library fails.
  bool Apply(const RecordKey& key, uint8_t* block);

 private:
  crypto::Aes256Ecb cipher_;
};

struct RangeOutcome {
  enum class Status { kDone, kNoCipher, kCipherFailed, kReadFailed, kSampleWriteFailed, kBlockWriteFailed };
  Status status = Status::kDone;
  long long written = 0;  // bytes written by the write that fell short
  uint64_t blocks = 0;    // blocks transformed (one key step each)
};

// Positioned reads and writes of the file a range lies in.
class RangeFile {
 public:
  virtual ~RangeFile() = default;
  // Up to size bytes at offset, fewer only at the end of the file; -1 on error.
  virtual long long ReadAt(uint8_t* data, std::size_t size, uint64_t offset) = 0;
  // Bytes written at offset (fewer than size on failure).
  virtual long long WriteAt(const uint8_t* data, std::size_t size, uint64_t offset) = 0;
};

// Bytes read and written per chunk by the sampled walk.
inline constexpr std::size_t kRangeChunkBytes = std::size_t{1} << 20;

// Transforms [offset, offset + length) of the open file in place. `key` enters as
// the base key of the range and leaves advanced once per transformed block, so a
// following range can continue the sequence. Within the range the sampled walk
// reads and writes whole chunks; it writes no byte of the first cell but the
// sampled one, and past the range only a transformed 16th sample, so that
// processes working on neighbouring ranges of one file never rewrite each other's
// bytes.
RangeOutcome TransformRange(int fd, uint64_t offset, uint64_t length, uint32_t interval, RecordKey& key,
                            CipherDirection direction, std::size_t chunk_bytes = kRangeChunkBytes);
RangeOutcome TransformRange(RangeFile& file, uint64_t offset, uint64_t length, uint32_t interval, RecordKey& key,
                            CipherDirection direction, std::size_t chunk_bytes = kRangeChunkBytes);

// Position of the byte past the end of [offset, offset + length) that the range's
// last sample takes, when there is one (whether the file holds it or not).
bool TailSampleBeyondRange(uint64_t offset, uint64_t length, uint32_t interval, uint64_t* position);

// Overwrites key material.
void ClearKey(void* data, std::size_t size);

}  // namespace package
