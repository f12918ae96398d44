#include "package/record_cipher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "crypto/crypto.h"
#include "platform/file_io.h"

namespace package {
namespace {

// Positioned I/O on a borrowed descriptor: pread and pwrite leave its file offset alone, and it is
// not closed here.
class DescriptorFile : public RangeFile {
 public:
  explicit DescriptorFile(int fd) : fd_(fd) {}
  long long ReadAt(uint8_t* data, std::size_t size, uint64_t offset) override;
  long long WriteAt(const uint8_t* data, std::size_t size, uint64_t offset) override;

 private:
  int fd_;
};

long long DescriptorFile::ReadAt(uint8_t* data, std::size_t size, uint64_t offset) {
  return platform::ReadFullyAt(fd_, data, size, offset);
}

long long DescriptorFile::WriteAt(const uint8_t* data, std::size_t size, uint64_t offset) {
  // The count written before a failure; 0 when the first write failed.
  const ssize_t done = platform::WriteFullyAt(fd_, data, size, offset);
  return done < 0 ? 0 : static_cast<long long>(done);
}

// written describes the failing write step alone, not the range so far; read and cipher failures
// pass 0.
RangeOutcome Failed(RangeOutcome::Status status, long long written, uint64_t blocks) {
  RangeOutcome outcome;
  outcome.status = status;
  outcome.written = written;
  outcome.blocks = blocks;
  return outcome;
}

// Sampled walk for intervals whose records do not fit a chunk: every sampled byte
// is read and written on its own.
RangeOutcome SampledByteWalk(RangeFile& file, uint64_t start, uint64_t end, uint32_t interval, RecordKey& key,
                             BlockCipher& cipher) {
  const auto offsets = SampleOffsets(interval);
  const uint64_t v = interval;
  uint64_t blocks = 0;
  for (uint64_t u = start; u < end; u += v * kSampleBytes) {
    std::array<uint8_t, kSampleBytes> sample{};
    std::array<uint64_t, kSampleBytes> position{};
    std::size_t n = 0;
    for (std::size_t c = 0; c < kSampleBytes; ++c) {
      uint64_t at = u + v * c + offsets[c];
      long long got = file.ReadAt(&sample[n], 1, at);
      if (got < 0) return Failed(RangeOutcome::Status::kReadFailed, 0, blocks);
      if (got == 0) break;
      position[n++] = at;
      // Stops once the next cell would begin at or past the end. With interval 100 and 1550 bytes
      // left, the 16th cell begins at 1500 and is still sampled; with 1500 left, only 15 samples
      // are taken and the record stays plain.
      if (v * (c + 1) >= end - u) break;
    }
    if (n < kSampleBytes) break;  // the plain tail (or the end of the file)
    // The key steps after the tail check, so it advances once per transformed block and an
    // incomplete tail leaves it unchanged.
    StepKey(key);
    if (!cipher.Apply(key, sample.data())) return Failed(RangeOutcome::Status::kCipherFailed, 0, blocks);
    ++blocks;
    long long written = 0;
    for (std::size_t i = 0; i < n; ++i) written += file.WriteAt(&sample[i], 1, position[i]);
    if (written < static_cast<long long>(n)) return Failed(RangeOutcome::Status::kSampleWriteFailed, written, blocks);
  }
  RangeOutcome outcome;
  outcome.blocks = blocks;
  return outcome;
}

// Same samples and key steps as SampledByteWalk, but whole records are read into a buffer, changed
// there and written back together. Bytes that may belong to a neighbouring range are left out of
// the large write; the first sample and a last sample past the end are written singly.
RangeOutcome SampledChunkWalk(RangeFile& file, uint64_t start, uint64_t end, uint32_t interval, RecordKey& key,
                              BlockCipher& cipher, std::size_t chunk_bytes) {
  const auto offsets = SampleOffsets(interval);
  const uint64_t v = interval;
  const uint64_t record = v * kSampleBytes;
  // Whole records only, so no record straddles two chunks: interval 100 makes a record of 1600
  // bytes, and a chunk of 262144 bytes holds 163 of them.
  const uint64_t records_per_chunk = std::max<uint64_t>(1, chunk_bytes / record);
  std::vector<uint8_t> buffer(static_cast<std::size_t>(records_per_chunk * record));
  // Only the sampled byte of the first cell is this range's to rewrite: the rest of
  // that cell may hold the last sample of the range before.
  const uint64_t whole_from = start + v;
  uint64_t blocks = 0;

  for (uint64_t u = start; u < end;) {
    // Rounds up so that a partial last record is read too: 3150 bytes left with 1600-byte records
    // gives 2. The read may therefore reach past the end of the range, because the last sample can
    // lie there.
    const uint64_t records = std::min(records_per_chunk, (end - u + record - 1) / record);
    const long long got = file.ReadAt(buffer.data(), static_cast<std::size_t>(records * record), u);
    if (got < 0) return Failed(RangeOutcome::Status::kReadFailed, 0, blocks);
    const uint64_t held = static_cast<uint64_t>(got);

    bool last = false;
    bool first_changed = false;
    bool tail_changed = false;
    uint64_t tail_at = 0;
    for (uint64_t r = 0; r < records; ++r) {
      const uint64_t base = r * record;  // of the record in the buffer
      const uint64_t left = end - (u + base);
      std::array<uint64_t, kSampleBytes> index{};
      std::size_t n = 0;
      for (std::size_t c = 0; c < kSampleBytes; ++c) {
        uint64_t at = base + v * c + offsets[c];
        // A sample past what was read means the file ended. The record then has fewer than 16
        // samples and stays as it is.
        if (at >= held) break;
        index[n++] = at;
        if (v * (c + 1) >= left) break;
      }
      if (n < kSampleBytes) {
        last = true;
        break;
      }
      std::array<uint8_t, kSampleBytes> sample{};
      for (std::size_t i = 0; i < n; ++i) sample[i] = buffer[index[i]];
      StepKey(key);
      if (!cipher.Apply(key, sample.data())) return Failed(RangeOutcome::Status::kCipherFailed, 0, blocks);
      for (std::size_t i = 0; i < n; ++i) buffer[index[i]] = sample[i];
      ++blocks;
      if (u + base == start) first_changed = true;
      // The 16th cell begins before the end, but its sample may fall at or after it. The large
      // write stops at the end, so this byte is noted for a write of its own.
      if (u + index[kSampleBytes - 1] >= end) {
        tail_changed = true;
        tail_at = index[kSampleBytes - 1];
      }
    }

    // In the first chunk this skips the first cell; later chunks start at least a record further
    // on, so u is the larger value.
    const uint64_t from = std::max(u, whole_from);
    const uint64_t to = std::min(u + held, end);
    if (from < to) {
      const std::size_t size = static_cast<std::size_t>(to - from);
      long long written = file.WriteAt(buffer.data() + (from - u), size, from);
      if (written < static_cast<long long>(size))
        return Failed(RangeOutcome::Status::kSampleWriteFailed, written, blocks);
    }
    // The first sample has offset 0 in its cell, so it is the first byte of the buffer.
    if (first_changed && file.WriteAt(buffer.data(), 1, u) != 1)
      return Failed(RangeOutcome::Status::kSampleWriteFailed, 0, blocks);
    if (tail_changed && file.WriteAt(buffer.data() + tail_at, 1, u + tail_at) != 1)
      return Failed(RangeOutcome::Status::kSampleWriteFailed, 0, blocks);
    if (last) break;
    u += records * record;
  }
  RangeOutcome outcome;
  outcome.blocks = blocks;
  return outcome;
}

// Transforms consecutive blocks and leaves a partial last block plain, without a key step: of 40
// bytes, the first 32 change and the last 8 do not.
RangeOutcome BlockWalk(RangeFile& file, uint64_t start, uint64_t end, RecordKey& key, BlockCipher& cipher) {
  uint64_t blocks = 0;
  for (uint64_t u = start;; u += kCipherBlockSize) {
    std::array<uint8_t, kCipherBlockSize> block{};
    long long got = file.ReadAt(block.data(), block.size(), u);
    if (got < 0) return Failed(RangeOutcome::Status::kReadFailed, 0, blocks);
    // Stop at the end of the file or at a block that reaches past the range.
    if (got < static_cast<long long>(kCipherBlockSize) || u + kCipherBlockSize > end) break;
    StepKey(key);
    if (!cipher.Apply(key, block.data())) return Failed(RangeOutcome::Status::kCipherFailed, 0, blocks);
    ++blocks;
    long long written = file.WriteAt(block.data(), block.size(), u);
    if (written < got) return Failed(RangeOutcome::Status::kBlockWriteFailed, written, blocks);
  }
  RangeOutcome outcome;
  outcome.blocks = blocks;
  return outcome;
}

}  // namespace

// The amount counts modulo 8, and the cast drops the bits shifted out at the top: 0x81 rotated by
// 1 gives 0x03.
uint8_t RotateLeft(uint8_t value, unsigned amount) {
  amount &= 7U;
  if (amount == 0) return value;
  return static_cast<uint8_t>((value << amount) | (value >> (8U - amount)));
}

// Text beyond kKeyFactorTextMax is ignored; positions the text does not reach keep the filler.
KeyFactorBlock MakeKeyFactor(std::string_view key_factor_text) {
  KeyFactorBlock block;
  block.fill(kKeyFactorFiller);
  std::size_t size = std::min(key_factor_text.size(), kKeyFactorTextMax);
  std::memcpy(block.data(), key_factor_text.data(), size);
  return block;
}

// Folds the block from both ends: the first byte is XORed with the last, the second with the one
// before the last, and so on.
RecordKey BaseKeyOf(const KeyFactorBlock& block) {
  RecordKey key{};
  for (std::size_t i = 0; i < kKeySize; ++i) key[i] = block[i] ^ block[kKeyFactorSize - 1 - i];
  return key;
}

// Works in place, so each byte mixes in its predecessor's new value, while key[0] takes the old
// last byte. Changing the loop order would give different keys and make existing data unreadable.
void StepKey(RecordKey& key) {
  key[0] ^= RotateLeft(key[kKeySize - 1], kKeyRotation);
  for (std::size_t j = 1; j < kKeySize; ++j) key[j] ^= RotateLeft(key[j - 1], kKeyRotation);
}

// One offset per cell, each below the interval so that a sample stays inside its cell. The first
// is 0, which SampledChunkWalk relies on. The offsets depend on the interval alone, so both
// directions find the same bytes; interval 0 returns early because the modulo would divide by
// zero.
std::array<uint32_t, kSampleBytes> SampleOffsets(uint32_t interval) {
  std::array<uint32_t, kSampleBytes> offsets{};
  if (interval == 0) return offsets;
  uint8_t state = kSamplingSeed;
  for (std::size_t c = 1; c < kSampleBytes; ++c) {
    state = RotateLeft(state, kSamplingRotation);
    offsets[c] = state % interval;
  }
  return offsets;
}

// Joins the first, third and fifth '$'-separated fields of the head text: "a$b$c$d$e$f" gives
// "ace". Missing fields add nothing.
std::string KeyFactorTextOfHead(std::string_view head_text) {
  head_text = head_text.substr(0, std::min<std::size_t>(head_text.size(), 256));
  // Cuts at the first NUL; without one, find returns npos and the minimum keeps the whole text.
  head_text = head_text.substr(0, std::min(head_text.size(), head_text.find('\0')));
  std::string joined;
  std::size_t field = 0;
  std::size_t from = 0;
  while (field <= 4) {
    std::size_t dollar = head_text.find('$', from);
    std::string_view text =
        head_text.substr(from, dollar == std::string_view::npos ? head_text.size() - from : dollar - from);
    if (field == 0 || field == 2 || field == 4) joined.append(text.substr(0, std::min<std::size_t>(text.size(), 128)));
    if (dollar == std::string_view::npos) break;
    from = dollar + 1;
    ++field;
  }
  if (joined.size() > kKeyFactorTextMax) joined.resize(kKeyFactorTextMax);
  return joined;
}

BlockCipher::BlockCipher(CipherDirection direction) : cipher_(direction == CipherDirection::kEncrypt) {}

BlockCipher::~BlockCipher() = default;

bool BlockCipher::Apply(const RecordKey& key, uint8_t* block) {
  return cipher_.SetKey(key) && cipher_.Process(block, block, 1);
}

RangeOutcome TransformRange(int fd, uint64_t offset, uint64_t length, uint32_t interval, RecordKey& key,
                            CipherDirection direction, std::size_t chunk_bytes) {
  DescriptorFile file(fd);
  return TransformRange(file, offset, length, interval, key, direction, chunk_bytes);
}

RangeOutcome TransformRange(RangeFile& file, uint64_t offset, uint64_t length, uint32_t interval, RecordKey& key,
                            CipherDirection direction, std::size_t chunk_bytes) {
  BlockCipher cipher(direction);
  if (!cipher.ok()) return Failed(RangeOutcome::Status::kNoCipher, 0, 0);
  const uint64_t end = offset + length;
  if (interval == 0) return BlockWalk(file, offset, end, key, cipher);
  // The product is formed in 64 bits so that a large interval cannot wrap. With chunk_bytes
  // 262144, intervals up to 16384 use the chunk walk.
  if (uint64_t{interval} * kSampleBytes > chunk_bytes) return SampledByteWalk(file, offset, end, interval, key, cipher);
  return SampledChunkWalk(file, offset, end, interval, key, cipher, chunk_bytes);
}

// Tells whether the last sample of a range lands at or past its end, and where. It follows the
// walks' tail rule but does not look at the file's length. Such a sample lies less than one
// interval past the end, so within the first cell of a range that follows directly with the same
// interval. position may be null.
bool TailSampleBeyondRange(uint64_t offset, uint64_t length, uint32_t interval, uint64_t* position) {
  if (interval == 0) return false;
  const uint64_t v = interval;
  const uint64_t record = v * kSampleBytes;
  const uint64_t rest = length % record;
  // The tail takes 16 samples only when it reaches into its 16th cell.
  if (rest <= v * (kSampleBytes - 1)) return false;
  const uint64_t at = offset + (length - rest) + v * (kSampleBytes - 1) + SampleOffsets(interval)[kSampleBytes - 1];
  if (at < offset + length) return false;
  if (position != nullptr) *position = at;
  return true;
}

void ClearKey(void* data, std::size_t size) {
  crypto::Cleanse(data, size);
}

}  // namespace package
