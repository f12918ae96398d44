// fold_forge: makes the packages an attacker makes from the old fold signature, for
// the scenarios that show a board refusing them. Only the public format is used:
// the pieces of 262144 bytes, the fold's two constants (they are in every tool
// binary), the package CRC. No key is needed.
//
//   fold_forge insert IN OFFSET OUT   two equal pieces X X inserted at OFFSET (a
//                                     multiple of 262144 after the head): the fold
//                                     does not change (equal values cancel) and X
//                                     is chosen so that the package CRC does not
//                                     either; the head and table stay as they are
//   fold_forge swap IN I J OUT        pieces I and J swapped (the fold is blind to
//                                     the order), then X X appended at the end of
//                                     the last whole piece to keep the CRC
//   fold_forge append IN OUT          X X appended at the end, the CRC kept
//   fold_forge chosen SIGNED OWN OUT  the package OWN (any package of the
//                                     attacker's) with the signature block of
//                                     SIGNED, padded to whole pieces, then a subset
//                                     of random candidate pieces chosen by linear
//                                     algebra over GF(2) so that the fold equals
//                                     that of SIGNED, then X X keeping OWN's CRC
//
// Prints what it made on stdout; exit status 0, or 1 with the reason on stderr.

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "package/integrity.h"
#include "package/package_constants.h"
#include "package/package_layout.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr std::size_t kPiece = package::kScanPieceSize;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "fold_forge: %s\n", why.c_str());
  std::exit(1);
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail("cannot write " + path);
}

uint32_t PackageCrc(const Bytes& file) {
  if (file.size() <= package::kDataOffset) return 0xFFFFFFFFU;
  return package::Crc32Mpeg(file.data() + package::kDataOffset, file.size() - package::kDataOffset, 0xFFFFFFFFU);
}

// The value the fold adds for one piece: its SHA-256 with the addend on each byte.
std::bitset<256> FoldTerm(const uint8_t* data, std::size_t length) {
  const crypto::Sha256Digest h = crypto::Sha256Of(data, length);
  std::bitset<256> term;
  for (std::size_t i = 0; i < 32; ++i) {
    const uint8_t byte = static_cast<uint8_t>(h[i] + package::kDigSigFoldAddend);
    for (int b = 0; b < 8; ++b) term[i * 8 + static_cast<std::size_t>(b)] = ((byte >> b) & 1U) != 0;
  }
  return term;
}

// The fold of a whole file, its signature block read as zeros, as 256 bits.
std::bitset<256> Fold(Bytes file) {
  for (std::size_t i = package::kDigSigOffset; i < package::kDigSigOffset + package::kDigSigSize && i < file.size();
       ++i) {
    file[i] = 0;
  }
  std::bitset<256> fold;
  for (std::size_t i = 0; i < 32; ++i) {
    for (int b = 0; b < 8; ++b)
      fold[i * 8 + static_cast<std::size_t>(b)] = ((package::kDigSigFoldStart >> b) & 1U) != 0;
  }
  for (std::size_t at = 0; at < file.size(); at += kPiece) {
    fold ^= FoldTerm(file.data() + at, std::min(kPiece, file.size() - at));
  }
  return fold;
}

// Solves sum over j of x_j * columns[j] = target over GF(2) (N-bit columns); the
// chosen j, or nothing when the target is not in their span.
template <std::size_t N>
std::optional<std::vector<std::size_t>> SolveGf2(const std::vector<std::bitset<N>>& columns,
                                                 const std::bitset<N>& target) {
  // Each row of the reduced basis remembers which columns it combines.
  struct Row {
    std::bitset<N> value;
    std::vector<bool> uses;
  };
  std::vector<std::optional<Row>> pivot(N);
  for (std::size_t j = 0; j < columns.size(); ++j) {
    Row row{columns[j], std::vector<bool>(columns.size(), false)};
    row.uses[j] = true;
    for (std::size_t bit = 0; bit < N; ++bit) {
      if (!row.value[bit]) continue;
      if (!pivot[bit]) {
        pivot[bit] = row;
        break;
      }
      row.value ^= pivot[bit]->value;
      for (std::size_t k = 0; k < columns.size(); ++k) row.uses[k] = row.uses[k] != pivot[bit]->uses[k];
    }
  }
  std::bitset<N> rest = target;
  std::vector<bool> uses(columns.size(), false);
  for (std::size_t bit = 0; bit < N; ++bit) {
    if (!rest[bit]) continue;
    if (!pivot[bit]) return std::nullopt;
    rest ^= pivot[bit]->value;
    for (std::size_t k = 0; k < columns.size(); ++k) uses[k] = uses[k] != pivot[bit]->uses[k];
  }
  std::vector<std::size_t> chosen;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (uses[k]) chosen.push_back(k);
  }
  return chosen;
}

std::bitset<32> Bits32(uint32_t value) {
  return std::bitset<32>(value);
}

// Inserts X X at `at` (X of one piece) into `file`, X chosen so that the package
// CRC becomes `crc`. X is random but for 64 bits that the CRC's linearity sets.
Bytes InsertPair(const Bytes& file, std::size_t at, uint32_t crc, std::mt19937_64* random) {
  if (at < package::kDataOffset || at > file.size()) Fail("the pair must go into the component data");
  Bytes x(kPiece);
  for (uint8_t& b : x) b = static_cast<uint8_t>((*random)());
  Bytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), x.begin(), x.end());
  out.insert(out.end(), x.begin(), x.end());
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
  // Flipping bit b of byte q of X flips it in both copies; the CRC changes by the
  // CRC (from 0) of those two flips followed by the rest of the file.
  constexpr std::size_t kFreeByte = 1000;  // 8 free bytes of X from here
  const uint64_t end = out.size();
  std::vector<std::bitset<32>> columns;
  for (std::size_t q = kFreeByte; q < kFreeByte + 8; ++q) {
    for (int b = 0; b < 8; ++b) {
      const uint8_t flip = static_cast<uint8_t>(1U << b);
      const uint32_t one = package::Crc32Mpeg(&flip, 1, 0);
      uint32_t delta = 0;
      for (uint64_t position : {uint64_t{at + q}, uint64_t{at + kPiece + q}}) {
        delta ^= package::Crc32MpegJoin(one, 0, end - position - 1);
      }
      columns.push_back(Bits32(delta));
    }
  }
  const std::optional<std::vector<std::size_t>> chosen = SolveGf2<32>(columns, Bits32(PackageCrc(out) ^ crc));
  if (!chosen) Fail("no CRC solution (try another seed)");
  for (std::size_t k : *chosen) {
    const std::size_t q = kFreeByte + k / 8;
    const uint8_t flip = static_cast<uint8_t>(1U << (k % 8));
    out[at + q] ^= flip;
    out[at + kPiece + q] ^= flip;
  }
  if (PackageCrc(out) != crc) Fail("the CRC did not come out as solved");
  return out;
}

uint64_t Number(const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0') Fail(std::string("not a number: ") + text);
  return value;
}

void Report(const Bytes& before, const Bytes& after, const char* what) {
  std::printf("%s: %zu -> %zu bytes, crc %u -> %u, fold %s\n", what, before.size(), after.size(), PackageCrc(before),
              PackageCrc(after), Fold(before) == Fold(after) ? "kept" : "changed");
}

}  // namespace

int main(int argc, char** argv) {
  std::mt19937_64 random(20270101);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "insert" && argc == 5) {
    const Bytes in = ReadFile(argv[2]);
    const uint64_t at = Number(argv[3]);
    if (at % kPiece != 0) Fail("OFFSET must be a multiple of 262144");
    const Bytes out = InsertPair(in, static_cast<std::size_t>(at), PackageCrc(in), &random);
    WriteFile(argv[4], out);
    Report(in, out, "insert");
    return 0;
  }
  if (command == "swap" && argc == 6) {
    const Bytes in = ReadFile(argv[2]);
    const uint64_t i = Number(argv[3]);
    const uint64_t j = Number(argv[4]);
    const std::size_t whole = in.size() / kPiece;
    if (i == 0 || j == 0 || i >= whole || j >= whole || i == j) Fail("I and J must be two whole pieces after the head");
    Bytes swapped = in;
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(i * kPiece), kPiece,
                swapped.begin() + static_cast<std::ptrdiff_t>(j * kPiece));
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(j * kPiece), kPiece,
                swapped.begin() + static_cast<std::ptrdiff_t>(i * kPiece));
    const Bytes out = InsertPair(swapped, whole * kPiece, PackageCrc(in), &random);
    WriteFile(argv[5], out);
    Report(in, out, "swap");
    return 0;
  }
  if (command == "append" && argc == 4) {
    const Bytes in = ReadFile(argv[2]);
    const Bytes out = InsertPair(in, in.size(), PackageCrc(in), &random);
    WriteFile(argv[3], out);
    Report(in, out, "append");
    return 0;
  }
  if (command == "chosen" && argc == 5) {
    const Bytes genuine = ReadFile(argv[2]);
    Bytes own = ReadFile(argv[3]);
    if (genuine.size() < package::kHeadSize || own.size() < package::kHeadSize) Fail("packages without a head");
    const uint32_t own_crc = PackageCrc(own);
    std::copy_n(genuine.begin() + package::kDigSigOffset, package::kDigSigSize, own.begin() + package::kDigSigOffset);
    own.resize((own.size() + kPiece - 1) / kPiece * kPiece, 0);
    // Random candidate pieces; the chosen ones make up the difference of the folds.
    constexpr std::size_t kCandidates = 256 + 24;
    std::vector<Bytes> candidates(kCandidates, Bytes(kPiece));
    std::vector<std::bitset<256>> columns;
    for (Bytes& candidate : candidates) {
      for (uint8_t& b : candidate) b = static_cast<uint8_t>(random());
      columns.push_back(FoldTerm(candidate.data(), candidate.size()));
    }
    const std::optional<std::vector<std::size_t>> chosen = SolveGf2<256>(columns, Fold(genuine) ^ Fold(own));
    if (!chosen) Fail("the candidates do not span the difference (try more)");
    Bytes out = own;
    for (std::size_t k : *chosen) out.insert(out.end(), candidates[k].begin(), candidates[k].end());
    out = InsertPair(out, out.size(), own_crc, &random);
    if (Fold(out) != Fold(genuine)) Fail("the fold did not come out as solved");
    WriteFile(argv[4], out);
    std::printf("chosen: %zu pieces appended to %zu bytes of the attacker's, fold of the signed package, crc %u\n",
                chosen->size() + 2, own.size(), PackageCrc(out));
    return 0;
  }
  std::fprintf(stderr,
               "usage: fold_forge insert IN OFFSET OUT | swap IN I J OUT | append IN OUT | chosen SIGNED OWN OUT\n");
  return 2;
}
