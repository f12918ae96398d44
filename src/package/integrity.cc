#include "package/integrity.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "frame/log.h"
#include "package/package_layout.h"
#include "package/rsa_padding.h"
#include "package/signature.h"
#include "platform/file.h"
#include "platform/file_io.h"

namespace package {
namespace {

// ---- Scans ---------------------------------------------------------------

// A scan starts one thread for every 16 pieces (4 MiB), up to the limit.
constexpr uint64_t kMinPiecesPerWorker = 16;
constexpr unsigned kMaxScanThreads = 8;

std::atomic<unsigned> scan_thread_limit{0};

enum class ScanStatus { kOk, kNoMemory, kReadFailed };

using PieceBuffer = std::unique_ptr<unsigned char[]>;

PieceBuffer NewPieceBuffer() {
  return PieceBuffer(new (std::nothrow) unsigned char[kScanPieceSize]());
}

// Hands out the pieces of a scan, counted from its first byte, one at a time and in
// file order to the scan's threads, so that a thread that gets less processor time
// takes fewer of them. The last piece is the one that holds the end of the file as
// the scan found it (piece 0 for an empty range): its reader goes on to the end of
// the file, as a single reader would.
class PieceQueue {
 public:
  PieceQueue(uint64_t begin, uint64_t size)
      : count_(std::max<uint64_t>(1, ((size > begin ? size - begin : 0) + kScanPieceSize - 1) / kScanPieceSize)) {}
  uint64_t count() const { return count_; }
  // The next piece's index, or false when none is left or the scan stops.
  bool Take(uint64_t* index) {
    if (stopped_.load(std::memory_order_relaxed)) return false;
    *index = next_.fetch_add(1, std::memory_order_relaxed);
    return *index < count_;
  }
  bool IsLast(uint64_t index) const { return index + 1 == count_; }
  void Stop() { stopped_.store(true, std::memory_order_relaxed); }

 private:
  const uint64_t count_;
  std::atomic<uint64_t> next_{0};
  std::atomic<bool> stopped_{false};
};

// Runs work(i) for every worker i: worker 0 on the calling thread, the others on
// threads of their own (fewer when no more threads can be started: the queue's
// pieces are shared, so fewer workers still take them all).
template <typename Work>
void RunWorkers(std::size_t count, Work&& work) {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back([&work, i] { work(i); });
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (std::thread& thread : threads) thread.join();
}

// Result of one worker's reads.
struct WorkerResult {
  ScanStatus status = ScanStatus::kOk;
  uint64_t end = 0;           // end of the furthest piece read
  bool read_first = false;    // the read of the scan's first piece succeeded
  bool first_failed = false;  // the read of the scan's first piece failed
};

// Reads the pieces the worker takes from `queue` into `buffer`, handing each to
// on_piece(offset, data, length). A piece other than the last must be read in full:
// the file ending inside it means the file changed under the scan. Every piece
// handed on starts at a multiple of kScanPieceSize from `begin`; the reader of the
// last piece goes on, piece by piece, while it finds whole pieces.
template <typename OnPiece>
WorkerResult ReadPieces(int fd, uint64_t begin, PieceQueue* queue, unsigned char* buffer, OnPiece&& on_piece) {
  WorkerResult result;
  uint64_t index = 0;
  while (queue->Take(&index)) {
    const bool last = queue->IsLast(index);
    uint64_t offset = begin + index * kScanPieceSize;
    for (;;) {
      const ssize_t n = platform::ReadFullyAt(fd, buffer, kScanPieceSize, offset);
      if (index == 0 && offset == begin) {
        result.read_first = n >= 0;
        result.first_failed = n < 0;
      }
      if (n < 0 || (!last && static_cast<std::size_t>(n) != kScanPieceSize)) {
        result.status = ScanStatus::kReadFailed;
        queue->Stop();
        return result;
      }
      if (n == 0) break;
      on_piece(offset, buffer, static_cast<std::size_t>(n));
      offset += static_cast<uint64_t>(n);
      result.end = std::max(result.end, offset);
      if (!last || static_cast<std::size_t>(n) != kScanPieceSize) break;
    }
  }
  return result;
}

uint64_t FileSizeOf(int fd) {
  const auto facts = platform::FactsOf(fd);
  return facts ? facts->size : 0;
}

// ---- CRC-32/MPEG-2 joining -------------------------------------------------

constexpr uint32_t kMpegPolynomial = 0x04C11DB7;

// a * b modulo the generator polynomial (MSB-first: bit 31 is x^31).
uint32_t MultiplyModulo(uint32_t a, uint32_t b) {
  uint32_t r = 0;
  for (int i = 31; i >= 0; --i) {
    r = (r & 0x80000000U) != 0 ? (r << 1) ^ kMpegPolynomial : r << 1;
    if (((b >> i) & 1U) != 0) r ^= a;
  }
  return r;
}

// base^exponent modulo the generator polynomial.
uint32_t PowerModulo(uint32_t base, uint64_t exponent) {
  uint32_t result = 1;
  while (exponent != 0) {
    if ((exponent & 1U) != 0) result = MultiplyModulo(result, base);
    base = MultiplyModulo(base, base);
    exponent >>= 1;
  }
  return result;
}

constexpr uint32_t kXToThe8 = 0x100;
// x^-1: x * (x^31 + (polynomial - 1) / x) = x^32 + polynomial - 1, which is 1 modulo
// x^32 + polynomial (the polynomial's constant term is 1).
constexpr uint32_t kInverseOfX = 0x80000000U | ((kMpegPolynomial ^ 1U) >> 1);

// x^(8 * bytes) modulo the generator polynomial.
uint32_t PowerOfXForBytes(uint64_t bytes) {
  return PowerModulo(kXToThe8, bytes);
}

// x^(-8 * bytes) modulo the generator polynomial.
uint32_t InversePowerOfXForBytes(uint64_t bytes) {
  static const uint32_t inverse_of_x8 = PowerModulo(kInverseOfX, 8);
  return PowerModulo(inverse_of_x8, bytes);
}

// The package CRC gathered from pieces in any order. Crc32Mpeg is linear: over the
// bytes from D = 4096 to the end N it is
//   start x^(8(N-D)) + sum over pieces of crc0(piece) x^(8(N-e))
// (crc0 computed from 0, e the piece's end), that is x^(8N) times
//   start x^(-8D) + sum of crc0(piece) x^(-8e),
// a sum in which each piece counts on its own, whatever N turns out to be.
class CrcGather {
 public:
  void AddPiece(uint32_t crc_from_zero, uint64_t end) {
    sum_ ^= MultiplyModulo(crc_from_zero, InversePowerOfXForBytes(end));
  }
  void Add(const CrcGather& other) { sum_ ^= other.sum_; }
  // The CRC, started from 0xFFFFFFFF, of the bytes from kDataOffset to `end`.
  uint32_t Value(uint64_t end) const {
    if (end <= kDataOffset) return 0xFFFFFFFFU;
    const uint32_t start = MultiplyModulo(0xFFFFFFFFU, InversePowerOfXForBytes(kDataOffset));
    return MultiplyModulo(start ^ sum_, PowerOfXForBytes(end));
  }

 private:
  uint32_t sum_ = 0;
};

// ---- Public key --------------------------------------------------------------

// Codes shown in "mpi_read_file failed, %d\n!" (those of the key reader the board's
// key files were written for).
constexpr int kKeyLineMissing = -0x0004;
constexpr int kKeyLineInvalid = -0x0006;
constexpr int kKeyLineTooLong = -0x0008;
// Codes shown in "rsa_pkcs1_decrypt failed, %d\n".
constexpr int kRsaBadInput = -0x4080;
constexpr int kRsaInvalidPadding = -0x4100;
constexpr int kRsaPublicFailed = -0x4280;
constexpr int kRsaOutputTooLarge = -0x4400;

// A 4096-bit modulus has 1024 digits; a line may carry a name before them.
constexpr std::size_t kKeyLineSize = 2 * 1024 + 64;

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reads one line of the key file as a hexadecimal number: the run of hexadecimal
// digits that ends the line ("N = 9F3A..." and a bare "9F3A..." both work), as
// big-endian bytes. 0, or one of the key-line codes.
int ReadKeyNumber(FILE* file, std::vector<uint8_t>* number) {
  char line[kKeyLineSize] = {};
  if (std::fgets(line, sizeof line, file) == nullptr) return kKeyLineMissing;
  std::size_t length = std::strlen(line);
  if (length == sizeof line - 1 && line[length - 1] != '\n') return kKeyLineTooLong;
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
  std::size_t start = length;
  while (start > 0 && std::isxdigit(static_cast<unsigned char>(line[start - 1])) != 0) --start;
  if (start == length) return kKeyLineInvalid;
  // An odd count of digits has a first byte of one digit.
  number->assign((length - start + 1) / 2, 0);
  std::size_t digit = (length - start) % 2 == 0 ? 0 : 1;
  for (std::size_t i = start; i < length; ++i, ++digit) {
    (*number)[digit / 2] = static_cast<uint8_t>(((*number)[digit / 2] << 4) | HexDigitValue(line[i]));
  }
  return 0;
}

// The message of a PKCS #1 v1.5 type-1 block: 0 with the message in `message`, or
// a code of the RSA operation. `modulus` has no leading zeros and `signature` is as
// long as it.
int RecoverMessage(std::span<const uint8_t> modulus, std::span<const uint8_t> exponent,
                   std::span<const uint8_t> signature, std::vector<unsigned char>* message) {
  if (std::memcmp(signature.data(), modulus.data(), modulus.size()) >= 0) return kRsaPublicFailed;
  // A key the public operation cannot use fails as a block that does not unpad.
  const std::unique_ptr<crypto::RsaPublicKey> key = crypto::RsaPublicKey::FromBigEndian(modulus, exponent);
  if (!key) return kRsaInvalidPadding;
  std::vector<uint8_t> block(signature.size());
  if (!key->PublicOperation(signature, block)) return kRsaPublicFailed;
  return RemoveType1Padding(block, message) ? 0 : kRsaInvalidPadding;
}

}  // namespace

void SetScanThreadLimit(unsigned threads) {
  scan_thread_limit.store(std::max(threads, 1U));
}

unsigned ScanThreadLimit() {
  unsigned limit = scan_thread_limit.load();
  if (limit != 0) return limit;
  return std::clamp(std::thread::hardware_concurrency(), 1U, kMaxScanThreads);
}

uint32_t Crc32(uint32_t value, const void* data, std::size_t length) {
  if (length == 0) return value;
  return static_cast<uint32_t>(crc32_z(value, static_cast<const Bytef*>(data), length));
}

uint32_t Crc32Mpeg(const void* data, std::size_t length, uint32_t value) {
  if (length == 0) return value;
  // crc32_ieee inverts its start value and its result.
  return ~crc32_ieee(~value, static_cast<const unsigned char*>(data), length);
}

uint32_t Crc32MpegJoin(uint32_t value, uint32_t crc_of_b, uint64_t length) {
  return MultiplyModulo(value, PowerOfXForBytes(length)) ^ crc_of_b;
}

namespace {

// What one pass over an open package computed.
struct ScanOutcome {
  PackageScan::Status status = PackageScan::Status::kOk;
  uint32_t crc = 0xFFFFFFFFU;
  std::array<unsigned char, kDigestSize> digest{};
  std::array<unsigned char, kDigSigSize> block{};  // as stored
  bool block_read = false;
  PieceFingerprints pieces;
};

// The values of one piece, as a worker found them.
struct PieceValues {
  uint64_t index = 0;
  uint32_t crc = 0;
  std::array<uint8_t, kDigestSize> sha256{};
};

// The running values of one worker.
struct WorkerValues {
  CrcGather crc;
  std::array<unsigned char, kDigestSize> fold{};
  bool digest_failed = false;
  std::vector<PieceValues> pieces;
};

// Prints the console message of a failed scan (none for a finished one).
void ReportScanFailure(PackageScan::Status status) {
  switch (status) {
    case PackageScan::Status::kSeekFailed:
      frame::Console("lseek packet file failed!\n");
      break;
    case PackageScan::Status::kNoMemory:
      frame::Console("malloc head memery failed!\n");
      break;
    case PackageScan::Status::kHeadReadFailed:
    case PackageScan::Status::kReadFailed:
      frame::Console("read head file failed!\n");
      break;
    default:
      break;
  }
}

// Computes the SHA-256 value of one piece into `h` and folds it into `fold`; false
// when the digest failed.
bool FoldPiece(crypto::Sha256* sha256, const unsigned char* data, std::size_t length,
               std::array<uint8_t, kDigestSize>* h, std::array<unsigned char, kDigestSize>* fold) {
  sha256->Update(data, length);
  *h = sha256->Final();
  if (!sha256->ok()) return false;
  for (std::size_t b = 0; b < kDigestSize; ++b) {
    (*fold)[b] ^= static_cast<unsigned char>((*h)[b] + kDigSigFoldAddend);
  }
  return true;
}

// The fingerprints of a finished scan that ended at `end`, from the workers' pieces.
PieceFingerprints GatherPieces(uint64_t end, bool digest, std::vector<WorkerValues>* values) {
  PieceFingerprints pieces;
  pieces.file_length = end;
  pieces.has_sha256 = digest;
  const uint64_t count = (end + kScanPieceSize - 1) / kScanPieceSize;
  pieces.crc.assign(static_cast<std::size_t>(count), 0);
  if (digest) pieces.sha256.assign(static_cast<std::size_t>(count), {});
  for (WorkerValues& v : *values) {
    for (const PieceValues& piece : v.pieces) {
      if (piece.index >= count) continue;
      pieces.crc[piece.index] = piece.crc;
      if (digest) pieces.sha256[piece.index] = piece.sha256;
    }
    v.pieces.clear();
  }
  return pieces;
}

// Reads the open package once and computes, from the same pieces, the package CRC
// (`crc`), DigSigResult (`digest`) and the fingerprint of each piece. The scan reads
// from byte 0 in whole pieces, so that the fingerprints are those of the package's
// pieces whichever checks were asked for.
ScanOutcome ScanOpenPackage(int fd, bool crc, bool digest) {
  ScanOutcome outcome;
  constexpr uint64_t begin = 0;
  if (!platform::SeekTo(fd, begin)) {
    outcome.status = PackageScan::Status::kSeekFailed;
    return outcome;
  }
  PieceQueue queue(begin, FileSizeOf(fd));
  const std::size_t workers =
      static_cast<std::size_t>(std::clamp<uint64_t>(queue.count() / kMinPiecesPerWorker, 1, ScanThreadLimit()));
  std::vector<WorkerResult> results(workers);
  std::vector<WorkerValues> values(workers);
  RunWorkers(workers, [&](std::size_t i) {
    PieceBuffer buffer = NewPieceBuffer();
    crypto::Sha256 sha256;
    if (!buffer || (digest && !sha256.ok())) {
      results[i].status = ScanStatus::kNoMemory;
      queue.Stop();
      return;
    }
    WorkerValues& v = values[i];
    results[i] =
        ReadPieces(fd, begin, &queue, buffer.get(), [&](uint64_t offset, unsigned char* data, std::size_t length) {
          PieceValues piece;
          piece.index = offset / kScanPieceSize;
          if (offset + length > kDataOffset) {
            const std::size_t skip = offset < kDataOffset ? static_cast<std::size_t>(kDataOffset - offset) : 0;
            piece.crc = Crc32Mpeg(data + skip, length - skip, 0);
            if (crc) v.crc.AddPiece(piece.crc, offset + length);
          }
          if (!digest || v.digest_failed) {
            if (!digest) v.pieces.push_back(piece);
            return;
          }
          // The digest covers the package with its signature block set to zero; the
          // stored block is kept for the signature check.
          const uint64_t end = offset + length;
          if (offset < kDigSigOffset + kDigSigSize && end > kDigSigOffset) {
            const uint64_t from = std::max<uint64_t>(offset, kDigSigOffset);
            const std::size_t count =
                static_cast<std::size_t>(std::min<uint64_t>(end, kDigSigOffset + kDigSigSize) - from);
            std::memcpy(outcome.block.data() + (from - kDigSigOffset), data + (from - offset), count);
            std::memset(data + (from - offset), 0, count);
          }
          v.digest_failed = !FoldPiece(&sha256, data, length, &piece.sha256, &v.fold);
          if (v.digest_failed) {
            queue.Stop();
            return;
          }
          v.pieces.push_back(piece);
        });
  });

  // The head, with the signature block, is in piece 0: its read failing is the
  // signature block's read failing.
  uint64_t end = begin;
  bool no_memory = false;
  bool read_failed = false;
  bool head_failed = false;
  for (std::size_t i = 0; i < workers; ++i) {
    outcome.block_read = outcome.block_read || (digest && results[i].read_first);
    no_memory = no_memory || results[i].status == ScanStatus::kNoMemory || values[i].digest_failed;
    if (results[i].status == ScanStatus::kReadFailed) {
      read_failed = true;
      head_failed = head_failed || results[i].first_failed;
    }
    end = std::max(end, results[i].end);
  }
  if (no_memory) {
    outcome.status = PackageScan::Status::kNoMemory;
  } else if (read_failed) {
    outcome.status = digest && head_failed ? PackageScan::Status::kHeadReadFailed : PackageScan::Status::kReadFailed;
  }
  if (outcome.status != PackageScan::Status::kOk) return outcome;
  if (crc) {
    CrcGather gathered;
    for (const WorkerValues& v : values) gathered.Add(v.crc);
    outcome.crc = gathered.Value(end);
  }
  if (digest) {
    outcome.digest.fill(kDigSigFoldStart);
    for (const WorkerValues& v : values) {
      for (std::size_t b = 0; b < kDigestSize; ++b) outcome.digest[b] ^= v.fold[b];
    }
  }
  outcome.pieces = GatherPieces(end, digest, &values);
  return outcome;
}

}  // namespace

int ComputePackageCrc(int fd, uint32_t* crc) {
  const ScanOutcome outcome = ScanOpenPackage(fd, true, false);
  if (outcome.status != PackageScan::Status::kOk) {
    ReportScanFailure(outcome.status);
    return -1;
  }
  *crc = outcome.crc;
  return 0;
}

int CheckPackageCrc(uint32_t expected, const char* package_path) {
  return PackageScan(package_path, true, false).CheckCrc(expected);
}

int OpenDigSig(const unsigned char* signature_block, SignedDigest* signed_digest, const char* key_path) {
  if (signature_block == nullptr) return -1;
  // A public-key operation needs no random source.
  platform::UniqueFile key_file(std::fopen(key_path, "re"));
  if (!key_file) {
    frame::Console("open %s failed!\n", "rsa_decrypt");
    return -1;
  }
  std::vector<uint8_t> modulus;
  std::vector<uint8_t> exponent;
  int code = ReadKeyNumber(key_file.get(), &modulus);
  if (code == 0) code = ReadKeyNumber(key_file.get(), &exponent);
  if (code != 0) {
    frame::Console("mpi_read_file failed, %d\n!", code);
    return -1;
  }
  // The signature fills the first k bytes of the block, k the modulus length; a
  // modulus longer than the block cannot have signed it.
  const std::size_t zeros = static_cast<std::size_t>(
      std::find_if(modulus.begin(), modulus.end(), [](uint8_t b) { return b != 0; }) - modulus.begin());
  const std::span<const uint8_t> n = std::span<const uint8_t>(modulus).subspan(zeros);
  const std::size_t k = n.size();
  std::vector<unsigned char> message;
  code = k == 0 || k > kDigSigSize
             ? kRsaBadInput
             : RecoverMessage(n, exponent, std::span<const uint8_t>(signature_block, k), &message);
  // A message that is neither format's is too long for the old one.
  if (code == 0 && !ClassifySignedMessage(message, signed_digest)) code = kRsaOutputTooLarge;
  if (code != 0) {
    frame::Console("rsa_pkcs1_decrypt failed, %d\n", code);
    return -1;
  }
  signed_digest->signature_bytes = k;
  return 0;
}

int DecryptDigSig(const unsigned char* signature_block, unsigned char (&digest)[kSignedDigestBufferSize],
                  const char* key_path) {
  SignedDigest signed_digest;
  if (OpenDigSig(signature_block, &signed_digest, key_path) != 0) return -1;
  std::memcpy(digest, signed_digest.digest, sizeof digest);
  return 0;
}

int ComputeDigSigResult(int fd, unsigned char (&result)[kDigestSize]) {
  const ScanOutcome outcome = ScanOpenPackage(fd, false, true);
  if (outcome.status != PackageScan::Status::kOk) {
    ReportScanFailure(outcome.status);
    return -1;
  }
  std::memcpy(result, outcome.digest.data(), sizeof result);
  return 0;
}

int ComputePieceFingerprints(int fd, bool sha256, PieceFingerprints* pieces) {
  ScanOutcome outcome = ScanOpenPackage(fd, false, sha256);
  if (outcome.status != PackageScan::Status::kOk) {
    ReportScanFailure(outcome.status);
    return -1;
  }
  *pieces = std::move(outcome.pieces);
  return 0;
}

int CheckDigSig(const char* package_path, const unsigned char* signed_digest) {
  return PackageScan(package_path, false, true).CheckDigSig(signed_digest);
}

PackageScan::PackageScan(const char* package_path, bool crc, bool digest)
    : path_(package_path), crc_scanned_(crc), digest_scanned_(digest) {
  // Read-only: the signature block is taken as zero in memory, so a crash or a
  // power cut during the check cannot destroy it, and read-only media verify.
  platform::UniqueFd fd = platform::OpenFile(package_path, O_RDONLY | O_CLOEXEC);
  if (!fd) {
    status_ = Status::kOpenFailed;
    return;
  }
  if (!crc && !digest) return;
  ScanOutcome outcome = ScanOpenPackage(fd.get(), crc, digest);
  status_ = outcome.status;
  crc_ = outcome.crc;
  std::memcpy(digest_, outcome.digest.data(), sizeof digest_);
  std::memcpy(block_, outcome.block.data(), sizeof block_);
  block_read_ = outcome.block_read;
  pieces_ = std::move(outcome.pieces);
}

int PackageScan::CheckCrc(uint32_t expected) const {
  if (status_ == Status::kOpenFailed) {
    UPD_LOG(frame::kModuleUpdate, "open file %s failed!\n", path_.c_str());
    return kCrcOpenFailed;
  }
  if (status_ != Status::kOk || !crc_scanned_) {
    if (crc_scanned_) ReportScanFailure(status_);
    UPD_LOG(frame::kModuleUpdate, "Count crc failed!\n");
    return kCrcMismatch;
  }
  UPD_LOG(frame::kModuleUpdate, "Read head crc: %u, count file crc: %u.\n", expected, crc_);
  return crc_ == expected ? 0 : kCrcMismatch;
}

int PackageScan::CheckDigSig(const unsigned char* signed_digest) const {
  return CompareSignedDigest(signed_digest, digest_);
}

int PackageScan::CheckFormat2Digest(const unsigned char* signed_digest) const {
  const std::array<uint8_t, kDigestSize> computed =
      status_ == Status::kOk && pieces_.has_sha256 ? Format2Digest(pieces_) : std::array<uint8_t, kDigestSize>{};
  return CompareSignedDigest(signed_digest, computed.data());
}

int PackageScan::CompareSignedDigest(const unsigned char* signed_digest, const unsigned char* computed) const {
  // Every message is log only. The signature block is the first thing read: a
  // package whose head cannot be read fails before anything about the digest.
  switch (status_) {
    case Status::kOpenFailed:
      UPD_LOG(frame::kModuleUpdate, "open packet file failed!\n");
      return kDigSigOpenFailed;
    case Status::kSeekFailed:
      UPD_LOG(frame::kModuleUpdate, "Failed to lseek\n");
      return kDigSigSeekFailed;
    case Status::kHeadReadFailed:
      UPD_LOG(frame::kModuleUpdate, "Failed to read TmpBuff data\n");
      return kDigSigReadFailed;
    default:
      break;
  }
  UPD_LOG(frame::kModuleUpdate, "start check sha256!\n");
  if (status_ != Status::kOk || !digest_scanned_) {
    if (digest_scanned_) ReportScanFailure(status_);
    UPD_LOG(frame::kModuleUpdate, "Count 256 failed!\n");
    return kDigSigMismatch;
  }
  if (signed_digest == nullptr || std::memcmp(computed, signed_digest, kDigestSize) != 0) {
    UPD_LOG(frame::kModuleUpdate, "Head DigSig is not equal to DigSigResult!\n");
    return kDigSigMismatch;
  }
  UPD_LOG(frame::kModuleUpdate, "Head DigSig is equal to DigSigResult!\n");
  return 0;
}

bool PackageScan::ComputedCrc(uint32_t* crc) const {
  if (!crc_scanned_ || status_ != Status::kOk) return false;
  *crc = crc_;
  return true;
}

const unsigned char* PackageScan::SignatureBlock() const {
  return digest_scanned_ && block_read_ ? block_ : nullptr;
}

}  // namespace package
