/*
 * Checks how the file-struct table is read from a package and how a package path is split into its
 * directory. The table tests build a sample package, overwrite or cut some of its bytes, read it
 * back with stdout captured, and compare the result with the table the package tool plans for the
 * same spec. Console text is compared exactly, so its wording is part of what is tested. The kept
 * sub-image count outlives a single read, so tests that check it set it to a known value first.
 */
#include "package/package_layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "package_test_support.h"

namespace {

using package_test::Bytes;
using package_test::TempDir;

class TableTest : public ::testing::Test {
 protected:
  package::FileStructTable Read(const std::string& path, std::string* console) {
    // Only the read runs between starting and ending the capture, so the text holds nothing but
    // what the reader printed.
    testing::internal::CaptureStdout();
    package::FileStructTable table = package::ReadFileStructTable(path.c_str());
    *console = testing::internal::GetCapturedStdout();
    return table;
  }
  // Computes the expected table from the spec and the component files in dir_, not from the
  // package, so it still works after a test has cut or patched the package.
  std::vector<package::FileStruct> Planned(const package_test::SamplePackage& sample) {
    std::vector<uint64_t> sizes;
    // Sizes go in the order of spec.components, one for each component.
    for (const auto& c : sample.spec.components) sizes.push_back(package_test::ReadBytes(c.path).size());
    std::vector<package::FileStruct> table;
    std::string error;
    // A gtest ASSERT needs a function returning void, so a failed plan is only recorded here and
    // the table is still returned.
    EXPECT_TRUE(pkgtool::PlanTable(sample.spec, sizes, &table, &error)) << error;
    return table;
  }
  TempDir dir_;
};

TEST_F(TableTest, ReadsTheTableAndKeepsTheCount) {
  const auto sample = package_test::BuildSample(dir_, 1000, 2000, 300);
  package::KeptSubImageCount() = 0;
  std::string console;
  const package::FileStructTable table = Read(sample.path, &console);
  EXPECT_EQ(console, "sub image count 11\n");
  // Stops the test on a wrong count, since the lines below dereference entries 3 and 4.
  ASSERT_EQ(table.count, 11U);
  EXPECT_EQ(package::KeptSubImageCount(), 11U);
  const std::vector<package::FileStruct> planned = Planned(sample);
  ASSERT_EQ(planned.size(), 11U);
  // Compares raw bytes, so the bytes after each name's terminator must match too.
  EXPECT_EQ(std::memcmp(table.entries.get(), planned.data(), 11 * sizeof(package::FileStruct)), 0);
  EXPECT_STREQ(table.At(3)->FileName, "uImage");
  EXPECT_EQ(table.At(3)->FileOffset, 4096U);
  EXPECT_EQ(table.At(4)->FileLength, 2000U);
  EXPECT_EQ(table.At(11), nullptr);  // beyond the count: absent
  EXPECT_EQ(table.At(-1), nullptr);
}

TEST_F(TableTest, RefusedTables) {
  const auto sample = package_test::BuildSample(dir_, 1000, 2000, 300);
  const std::string zero_count = dir_.File("zero.bin");
  package_test::WriteBytes(zero_count, package_test::ReadBytes(sample.path));
  package_test::PatchBytes(zero_count, package::kSubImageCountOffset, {0, 0, 0, 0});
  const std::string short_file = dir_.File("short.bin");
  package_test::WriteBytes(short_file, package_test::RandomBytes(2050, 1));
  const std::string missing = dir_.File("missing.bin");
  const struct {
    std::string path;
    std::string console;
  } cases[] = {{zero_count, "Read image file failed. BinFile:" + zero_count + "\n"},
               {short_file, "Read image file failed. BinFile:" + short_file + "\n"},
               {missing, "Get patifition failed. BinFile:" + missing + "\n"}};
  for (const auto& c : cases) {
    package::KeptSubImageCount() = 7;
    std::string console;
    const package::FileStructTable table = Read(c.path, &console);
    EXPECT_EQ(table.count, 0U) << c.path;
    EXPECT_EQ(table.entries, nullptr);
    EXPECT_EQ(console, c.console);
    EXPECT_EQ(package::KeptSubImageCount(), 7U);  // a refused table keeps nothing
  }
}

TEST_F(TableTest, FileEndingInsideTheTableReadsTheRestAsAbsent) {
  const auto sample = package_test::BuildSample(dir_, 1000, 2000, 300);
  Bytes bytes = package_test::ReadBytes(sample.path);
  // Entry 3 starts 432 bytes into the table and the file ends at 482. The name "uImage" and its
  // terminator take 7 bytes and survive, while the length field is lost and must read as zero.
  bytes.resize(package::kTableOffset + 144 * 3 + 50);  // entry 3 cut after 50 name bytes
  package_test::WriteBytes(sample.path, bytes);
  std::string console;
  const package::FileStructTable table = Read(sample.path, &console);
  ASSERT_EQ(table.count, 11U);
  const std::vector<package::FileStruct> planned = Planned(sample);
  EXPECT_EQ(std::memcmp(table.At(0), &planned[0], 3 * sizeof(package::FileStruct)), 0);
  EXPECT_STREQ(table.At(3)->FileName, "uImage");
  EXPECT_EQ(table.At(3)->FileLength, 0U);
  for (int i = 4; i < 11; ++i) {
    const package::FileStruct zero{};
    EXPECT_EQ(std::memcmp(table.At(i), &zero, sizeof zero), 0) << i;
  }
}

TEST_F(TableTest, CountTooLargeToAllocateIsReportedNotWrapped) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer stops the process on a failed allocation";
#endif
  // With position 0, rfind matches only at the start of the text, so any setting that does not
  // begin with '0' skips the test.
  if (package_test::ReadText("/proc/sys/vm/overcommit_memory").rfind('0', 0) != 0) {
    GTEST_SKIP() << "the allocation could succeed lazily with this overcommit setting";
  }
  const auto sample = package_test::BuildSample(dir_, 1000, 2000, 300);
  // The count becomes 4294967295. At 144 bytes an entry that is about 576 GiB, a product that does
  // not fit in 32 bits. The count line is printed before the allocation fails, yet the returned
  // count is 0.
  package_test::PatchBytes(sample.path, package::kSubImageCountOffset, {0xFF, 0xFF, 0xFF, 0xFF});
  std::string console;
  const package::FileStructTable table = Read(sample.path, &console);
  EXPECT_EQ(table.count, 0U);
  EXPECT_EQ(console, "sub image count 4294967295\nmalloc pstFileStruct failed.\n");
}

// The directory keeps its trailing slash, except that a bare file name gives "." without one.
TEST(PackageDirOf, DirectoryBeforeALastComponentNamedProgramBin) {
  const struct {
    std::string path;
    int result;
    std::string directory;
  } cases[] = {
      {"Program.bin", 0, "."},
      {"/mnt/usb/Program.bin", 0, "/mnt/usb/"},
      {"/Program.bin", 0, "/"},
      {"update/Program.bin", 0, "update/"},
      // Only the last component counts, and it must be the name exactly.
      {"/mnt/Program.bin.d/Program.bin", 0, "/mnt/Program.bin.d/"},
      {"/a/Program.bin/b/Program.bin", 0, "/a/Program.bin/b/"},
      {"/var/pkg/Program.bin.new", -1, ""},
      {"/mnt/usb/fw.bin", -1, ""},
      {"/mnt/xProgram.bin", -1, ""},
      {"/mnt/Program.bin/", -1, ""},
      {"", -1, ""},
  };
  for (const auto& c : cases) {
    char directory[512];
    // Filling the buffer with 'x' means a match below depends on the function writing its own
    // terminator.
    std::memset(directory, 'x', sizeof directory);
    testing::internal::CaptureStdout();
    EXPECT_EQ(package::PackageDirOf(c.path.c_str(), directory), c.result) << c.path;
    const std::string console = testing::internal::GetCapturedStdout();
    if (c.result == 0) {
      EXPECT_STREQ(directory, c.directory.c_str()) << c.path;
      EXPECT_EQ(console, "");
    } else {
      EXPECT_EQ(console, "update invalid bin file " + c.path + " (no Program.bin).\n");
    }
  }
}

TEST(PackageDirOf, DirectoryOfUpTo511Characters) {
  char directory[512];
  const std::string fits = "/" + std::string(509, 'd') + "/Program.bin";  // 511 before the name
  // One capture spans both calls, so the exact match at the end also shows that the path that fits
  // prints nothing.
  testing::internal::CaptureStdout();
  EXPECT_EQ(package::PackageDirOf(fits.c_str(), directory), 0);
  EXPECT_EQ(std::strlen(directory), 511U);
  // 1 + 510 + 1 = 512 characters would leave no room for the terminator in the 512-byte buffer.
  const std::string too_long = "/" + std::string(510, 'd') + "/Program.bin";  // 512
  EXPECT_EQ(package::PackageDirOf(too_long.c_str(), directory), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "update invalid bin file " + too_long + " (unexpected size 512, max 511).\n");
}

}  // namespace
