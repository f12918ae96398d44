// Times the package check of the update tool's own code on the machine it runs on:
// one scan of the package for the CRC and the digest (PackageScan, its threads as
// the tool has them) and the verification of its signature with the board's key file
// (package::VerifyPackageSignature, as the tool checks). Beside it, the raw SHA-256 speed of the build's crypto
// library over a buffer in memory. For bench/armhf_static_bench.sh, which runs it
// on the ARM VM board for each board build.
//
//   check_probe PACKAGE KEY_FILE [RUNS]
//
// Prints "check S" (seconds, the best of RUNS, default 3), "sha256 MIB_PER_S" and
// the crypto library's name; exit status 1 when the signature does not verify.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/crypto.h"
#include "package/integrity.h"
#include "package/signature.h"

namespace {

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// 0 when the package's signature verifies, the failing code otherwise.
int CheckOnce(const char* package_path, const char* key_path) {
  const package::PackageScan scan(package_path, true, true);
  uint32_t crc = 0;
  if (!scan.ComputedCrc(&crc)) return 1;
  return package::VerifyPackageSignature(scan, key_path).code == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: check_probe PACKAGE KEY_FILE [RUNS]\n");
    return 2;
  }
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    const double start = Now();
    const int result = CheckOnce(argv[1], argv[2]);
    const double seconds = Now() - start;
    if (result != 0) {
      std::fprintf(stderr, "check_probe: the check of %s failed (%d)\n", argv[1], result);
      return 1;
    }
    if (i == 0 || seconds < best) best = seconds;
  }
  // SHA-256 alone, one thread, 16 MiB in 256 KiB pieces as the scan feeds it.
  std::vector<unsigned char> buffer(std::size_t{256} << 10, 0x5A);
  const int pieces = 64;
  double hash_best = 0;
  for (int i = 0; i < runs; ++i) {
    crypto::Sha256 sha;
    const double start = Now();
    for (int p = 0; p < pieces; ++p) {
      sha.Update(buffer.data(), buffer.size());
      buffer[0] ^= sha.Final()[0];
    }
    const double seconds = Now() - start;
    if (i == 0 || seconds < hash_best) hash_best = seconds;
  }
  std::printf("check %.3f\nsha256 %.1f\ncrypto %s\n", best, 16.0 / hash_best, crypto::ImplementationName());
  return 0;
}
