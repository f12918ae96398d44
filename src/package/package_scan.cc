// The package scans: the file read once, in pieces spread over a few threads,
// for the package CRC, DigSigResult and the fingerprint of each piece.

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "package/check_messages.h"
#include "package/crc_arithmetic.h"
#include "package/integrity.h"
#include "package/package_layout.h"
#include "platform/file_io.h"

namespace package {
namespace {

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

}  // namespace

void SetScanThreadLimit(unsigned threads) {
  scan_thread_limit.store(std::max(threads, 1U));
}

unsigned ScanThreadLimit() {
  unsigned limit = scan_thread_limit.load();
  if (limit != 0) return limit;
  return std::clamp(std::thread::hardware_concurrency(), 1U, kMaxScanThreads);
}

namespace {

// What one pass over an open package computed.
struct ScanOutcome {
  PackageScan::ScanState state = PackageScan::ScanState::kOk;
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
    outcome.state = PackageScan::ScanState::kSeekFailed;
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
    outcome.state = PackageScan::ScanState::kNoMemory;
  } else if (read_failed) {
    outcome.state =
        digest && head_failed ? PackageScan::ScanState::kHeadReadFailed : PackageScan::ScanState::kReadFailed;
  }
  if (outcome.state != PackageScan::ScanState::kOk) return outcome;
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

frame::Status ComputePackageCrc(int fd, uint32_t* crc) {
  const ScanOutcome outcome = ScanOpenPackage(fd, true, false);
  if (outcome.state != PackageScan::ScanState::kOk) return ScanFailure(outcome.state);
  *crc = outcome.crc;
  return {};
}

int CheckPackageCrc(uint32_t expected, const char* package_path) {
  return PackageScan(package_path, true, false).CheckCrc(expected);
}

int ComputeDigSigResult(int fd, unsigned char (&result)[kDigestSize]) {
  const ScanOutcome outcome = ScanOpenPackage(fd, false, true);
  if (outcome.state != PackageScan::ScanState::kOk) {
    frame::ConsoleFailure(ScanFailure(outcome.state));
    return -1;
  }
  std::memcpy(result, outcome.digest.data(), sizeof result);
  return 0;
}

frame::Status ComputePieceFingerprints(int fd, bool sha256, PieceFingerprints* pieces) {
  ScanOutcome outcome = ScanOpenPackage(fd, false, sha256);
  if (outcome.state != PackageScan::ScanState::kOk) return ScanFailure(outcome.state);
  *pieces = std::move(outcome.pieces);
  return {};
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
    state_ = ScanState::kOpenFailed;
    return;
  }
  if (!crc && !digest) return;
  ScanOutcome outcome = ScanOpenPackage(fd.get(), crc, digest);
  state_ = outcome.state;
  crc_ = outcome.crc;
  std::memcpy(digest_, outcome.digest.data(), sizeof digest_);
  std::memcpy(block_, outcome.block.data(), sizeof block_);
  block_read_ = outcome.block_read;
  pieces_ = std::move(outcome.pieces);
}

bool PackageScan::ComputedCrc(uint32_t* crc) const {
  if (!crc_scanned_ || state_ != ScanState::kOk) return false;
  *crc = crc_;
  return true;
}

const unsigned char* PackageScan::SignatureBlock() const {
  return digest_scanned_ && block_read_ ? block_ : nullptr;
}

}  // namespace package
