// Package offsets are unsigned 32-bit: components can lie anywhere below 4 GiB,
// beyond what a 32-bit file offset holds. The board is a 32-bit machine, so the
// tool must use 64-bit file offsets there too.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "package/extraction.h"
#include "package_test_support.h"

namespace {

using package_test::Bytes;
using package_test::TempDir;

// A sparse package of almost 4 GiB whose components lie past 2 GiB and at the
// last offsets a table entry can give.
TEST(LargeOffsetTest, ComponentsPastTwoGibibytesAreCopied) {
  TempDir dir;
  const std::string path = dir.File("Program.bin");
  const struct {
    uint32_t offset;
    uint32_t length;
  } parts[] = {
      {0x80000000U, 5000},         // the first offset a 32-bit off_t cannot hold
      {0xC0001000U, 70000},        // past 3 GiB
      {0xFFFFF000U - 8192, 8192},  // ends one page before 4 GiB
  };
  {
    // The package is made with the explicitly 64-bit calls, whatever off_t is.
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_LARGEFILE, 0644);
    ASSERT_GE(fd, 0);
    uint32_t seed = 1;
    for (const auto& part : parts) {
      const Bytes bytes = package_test::RandomBytes(part.length, seed++);
      ASSERT_EQ(::pwrite64(fd, bytes.data(), bytes.size(), static_cast<off64_t>(part.offset)),
                static_cast<ssize_t>(bytes.size()));
    }
    ASSERT_EQ(::ftruncate64(fd, static_cast<off64_t>(0xFFFFF000U)), 0);
    ::close(fd);
  }
  uint32_t seed = 1;
  for (const auto& part : parts) {
    const std::string out = dir.File("part");
    ASSERT_EQ(package::CopyFileRange(path.c_str(), part.offset, part.length, out.c_str()), 0) << part.offset;
    EXPECT_EQ(package_test::ReadBytes(out), package_test::RandomBytes(part.length, seed++)) << part.offset;
  }
}

}  // namespace
