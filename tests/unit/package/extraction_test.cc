#include "package/extraction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "package/integrity.h"
#include "package_test_support.h"
#include "pkgtool/head_text.h"

namespace {

using package_test::Bytes;
using package_test::TempDir;

// Read and write system calls of this process, from /proc/self/io.
struct IoCounts {
  long long reads = 0;
  long long writes = 0;
  long long bytes_written = 0;
};

// Takes one snapshot. When the file cannot be opened or read, the counts stay zero, which is why
// the test that uses them checks access first.
IoCounts ReadIoCounts() {
  IoCounts counts;
  char text[512] = {};
  int fd = ::open("/proc/self/io", O_RDONLY);
  if (fd < 0) return counts;
  // One byte is held back so that the zero-filled buffer still ends in a zero for strstr and
  // atoll.
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return counts;
  // Finds a label in the text and parses the number right after it; a label that is absent counts
  // as 0.
  auto field = [&text](const char* name) {
    const char* at = std::strstr(text, name);
    return at != nullptr ? std::atoll(at + std::strlen(name)) : 0;
  };
  counts.reads = field("syscr: ");
  counts.writes = field("syscw: ");
  // Counts the bytes handed to write calls, whether or not they reached a disk.
  counts.bytes_written = field("wchar: ");
  return counts;
}

// The system calls made by `work`, less those of taking the counts themselves.
template <typename Work>
IoCounts CountIo(Work&& work) {
  // From a to b lies the cost of one snapshot, from b to c the work plus one snapshot. If a
  // snapshot costs one read and the work does three, c - b is 4, b - a is 1, and the result is 3.
  const IoCounts a = ReadIoCounts();
  const IoCounts b = ReadIoCounts();
  work();
  const IoCounts c = ReadIoCounts();
  return IoCounts{(c.reads - b.reads) - (b.reads - a.reads), (c.writes - b.writes) - (b.writes - a.writes),
                  (c.bytes_written - b.bytes_written) - (b.bytes_written - a.bytes_written)};
}

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = dir_.File("Program.bin");
    bytes_ = package_test::RandomBytes(1000000, 21);
    package_test::WriteBytes(package_, bytes_);
  }
  TempDir dir_;
  std::string package_;
  Bytes bytes_;
};

TEST_F(CopyTest, CopiesTheRangeInWholeBufferReadsAndStopsWithoutAFurtherRead) {
  if (::access("/proc/self/io", R_OK) != 0) GTEST_SKIP() << "no I/O accounting";
  const std::string out = dir_.File("out");
  // The call counts follow from a buffer of 262144 bytes. 524288 is exactly two buffers, so a
  // third read that only finds the end of the range would fail the case.
  const struct {
    uint32_t offset;
    uint32_t length;
    long long reads;
    long long writes;
  } cases[] = {
      {4096, 262144, 1, 1},  // exactly one buffer: no read after it
      {4096, 600000, 3, 3},  // 262144 + 262144 + 75712
      {0, 524288, 2, 2},
      {100, 1, 1, 1},
  };
  for (const auto& c : cases) {
    int result = -100;
    const IoCounts io =
        CountIo([&] { result = package::CopyFileRange(package_.c_str(), c.offset, c.length, out.c_str()); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(io.reads, c.reads) << c.length;
    EXPECT_EQ(io.writes, c.writes) << c.length;
    EXPECT_EQ(io.bytes_written, c.length);
    // The output is read back only after the counts are taken, so this reading is not charged to
    // the copy.
    EXPECT_EQ(package_test::ReadBytes(out), Bytes(bytes_.begin() + c.offset, bytes_.begin() + c.offset + c.length));
  }
}

TEST_F(CopyTest, ShortPackageEmptyRangeTruncationAndMode) {
  const std::string out = dir_.File("out");
  package_test::WriteBytes(out, Bytes(2000000, 0xAA));  // an older, longer file
  // The mask belongs to the whole process; it is fixed here so the expected mode is known, and put
  // back at the end.
  const mode_t old_mask = ::umask(022);
  // The range runs to 1,400,000 but the package ends at 1,000,000, so 100,000 bytes are copied and
  // the result is still 0. Any 0xAA left over from the older file would break the comparison.
  EXPECT_EQ(package::CopyFileRange(package_.c_str(), 900000, 500000, out.c_str()), 0);
  EXPECT_EQ(package_test::ReadBytes(out), Bytes(bytes_.begin() + 900000, bytes_.end()));
  const std::string empty = dir_.File("empty");
  EXPECT_EQ(package::CopyFileRange(package_.c_str(), 100, 0, empty.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(empty.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0755U);                                                // 0777 less the umask
  EXPECT_EQ(package::CopyFileRange(package_.c_str(), 2000000, 10, empty.c_str()), 0);  // past the end: empty
  EXPECT_EQ(package_test::ReadBytes(empty).size(), 0U);
  ::umask(old_mask);
}

TEST_F(CopyTest, ALinkAtTheOutputIsReplacedNotWrittenThrough) {
  const std::string target = dir_.File("target");
  package_test::WriteBytes(target, Bytes(10, 0x55));
  const std::string out = dir_.File("out");
  ASSERT_EQ(::symlink(target.c_str(), out.c_str()), 0);
  EXPECT_EQ(package::CopyFileRange(package_.c_str(), 0, 1000, out.c_str()), 0);
  EXPECT_EQ(package_test::ReadBytes(target), Bytes(10, 0x55));
  struct stat st {};
  // lstat looks at the path itself; stat would follow a link and report a regular file either way.
  ASSERT_EQ(::lstat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(package_test::ReadBytes(out), Bytes(bytes_.begin(), bytes_.begin() + 1000));
}

TEST_F(CopyTest, FailureCodesAndMessages) {
  package_test::ScopedTestLog log(dir_);
  const std::string missing = dir_.File("missing.bin");
  const std::string no_dir = dir_.File("no/such/dir/out");
  const struct {
    std::string package;
    std::string output;
    int result;
    std::string message;
  } cases[] = {
      {missing, dir_.File("o1"), frame::kResultOpenFailed, "Get Binfile: " + missing + " failed\n"},
      {package_, no_dir, frame::kResultOpenFailed, "open pszUnpackFileName file:" + no_dir + ". fail\n"},
      {dir_.path(), dir_.File("o2"), frame::kResultReadFailed, "read bin file fail\n"},
      {package_, "/dev/full", frame::kResultWriteFailed, "write new file fail\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(package::CopyFileRange(c.package.c_str(), 0, 1000, c.output.c_str()), c.result) << c.message;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_NE(log.Text().find(c.message), std::string::npos) << c.message;
  }
}

TEST(ExtractUpdateTool, UnpacksTheEntryAndLogsIt) {
  TempDir dir;
  package_test::ScopedTestLog log(dir);
  const auto sample = package_test::BuildSample(dir, 1000, 2000, 300);
  testing::internal::CaptureStdout();
  const package::FileStructTable table = package::ReadFileStructTable(sample.path.c_str());
  // Has to stop the test on failure, since the entry is dereferenced below.
  ASSERT_NE(table.At(8), nullptr);
  const std::string destination = dir.File("busybox");
  EXPECT_EQ(package::ExtractUpdateTool(*table.At(8), sample.path.c_str(), destination.c_str()), 0);
  EXPECT_EQ(package_test::ReadBytes(destination), package_test::ReadBytes(dir.File("update")));
  const std::string bad_destination = dir.File("none/busybox");
  // The directory "none" does not exist, so the output cannot be created.
  EXPECT_EQ(package::ExtractUpdateTool(*table.At(8), sample.path.c_str(), bad_destination.c_str()), -3);
  testing::internal::GetCapturedStdout();
  const std::string text = log.Text();
  EXPECT_NE(text.find("replace update ......\n"), std::string::npos);
  EXPECT_NE(text.find("read FileName:update, FileLength:300, FileOffset: " + std::to_string(table.At(8)->FileOffset) +
                      ", pszBinFile: " + sample.path + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("unpack update to " + bad_destination + " failed.\n"), std::string::npos);
}

class MarkerTest : public ::testing::Test {
 protected:
  // A head of `text` with a board list after it; returns the head bytes after the
  // clearing, and the result.
  int Clear(const std::string& text, Bytes* head) {
    Bytes bytes(package::kDataOffset, 0);
    // Copies no closing zero and clips at the text size, so a text of full length runs right up to
    // the bytes behind it.
    std::memcpy(bytes.data(), text.data(), std::min<std::size_t>(text.size(), package::kHeadTextSize));
    std::memcpy(bytes.data() + package::kCompatListOffset, "NVR-A$NVR-B", 11);
    const std::string path = dir_.File("Program.bin");
    package_test::WriteBytes(path, bytes);
    const int result = package::ClearEncryptionMarker(path.c_str());
    *head = package_test::ReadBytes(path);
    return result;
  }
  static std::string TextOf(const Bytes& head) {
    // The length is bounded because a full head text has no zero byte to stop at.
    return std::string(reinterpret_cast<const char*>(head.data()),
                       strnlen(reinterpret_cast<const char*>(head.data()), package::kHeadTextSize));
  }
  TempDir dir_;
};

TEST_F(MarkerTest, ClearsAfterTheSecondToLastDollar) {
  // In the first text the last two "$" follow KEY and ECI, so clearing starts after the one behind
  // KEY. Without the closing "$" they follow 123 and KEY, and KEY is cleared as well. With fewer
  // than two "$" there is no place to start: the result is -1 and the text stays.
  const struct {
    std::string text;
    int result;
    std::string after;
  } cases[] = {
      {"INNER$AUX$PUB$123$KEY$ECI$", 0, "INNER$AUX$PUB$123$KEY$"},  // the marker alone
      {"INNER$AUX$PUB$123$KEY$ECI", 0, "INNER$AUX$PUB$123$"},       // field 4 goes too
      {"INNER$AUX", -1, "INNER$AUX"},
      {"INNER", -1, "INNER"},
  };
  for (const auto& c : cases) {
    Bytes head;
    EXPECT_EQ(Clear(c.text, &head), c.result) << c.text;
    EXPECT_EQ(TextOf(head), c.after) << c.text;
    const std::size_t cleared_from = c.after.size();
    if (c.result == 0) {
      for (std::size_t i = cleared_from; i < cleared_from + 16; ++i) EXPECT_EQ(head[i], 0) << i;
    }
    EXPECT_EQ(std::memcmp(head.data() + package::kCompatListOffset, "NVR-A$NVR-B", 11), 0);
  }
  EXPECT_EQ(package::ClearEncryptionMarker(dir_.File("missing").c_str()), -1);
}

TEST_F(MarkerTest, WriteStaysInsideTheHeadText) {
  // The second-to-last "$" 6 bytes before the end of the 256 bytes, no zero byte.
  std::string text(249, 'v');
  // 249 + 6 + 1 bytes fill the text. The second-to-last "$" is at index 249, so only indexes 250
  // to 255 may be cleared; zeroing 16 bytes from there would run 10 bytes past the text.
  text += "$ECI$x";
  ASSERT_EQ(text.size(), package::kHeadTextSize - 1);
  text += "y";
  Bytes head;
  EXPECT_EQ(Clear(text, &head), 0);
  EXPECT_EQ(TextOf(head), std::string(249, 'v') + "$");
  EXPECT_EQ(std::memcmp(head.data() + package::kCompatListOffset, "NVR-A$NVR-B", 11), 0);
}

TEST(ClearEncryptionMarker, BuiltEncryptedPackageReadsPlainAfterwards) {
  TempDir dir;
  package_test::WriteBytes(dir.File("k"), package_test::RandomBytes(5000, 3));
  pkgtool::BuildSpec spec;
  spec.head = {"TKSLV300R006B13", "aux", "V1.2.3", "", "key", "ECI"};
  spec.boards = {"NVR-A"};
  spec.components = {{3, dir.File("k"), "", 0}};
  const std::string path = dir.File("Program.bin");
  std::string error;
  ASSERT_TRUE(pkgtool::BuildPackage(spec, path, {}, &error)) << error;
  const Bytes before = package_test::ReadBytes(path);
  EXPECT_EQ(pkgtool::ParseHeadText(before.data(), package::kHeadTextSize).marker, "ECI");
  ASSERT_EQ(package::ClearEncryptionMarker(path.c_str()), 0);
  const Bytes after = package_test::ReadBytes(path);
  const pkgtool::HeadFields a = pkgtool::ParseHeadText(before.data(), package::kHeadTextSize);
  const pkgtool::HeadFields b = pkgtool::ParseHeadText(after.data(), package::kHeadTextSize);
  EXPECT_EQ(b.marker, "");
  EXPECT_EQ(b.inner_version, a.inner_version);
  EXPECT_EQ(b.pub_version, a.pub_version);
  EXPECT_EQ(b.package_crc, a.package_crc);
  EXPECT_EQ(b.key_text, a.key_text);
  EXPECT_EQ(Bytes(after.begin() + package::kCompatListOffset, after.end()),
            Bytes(before.begin() + package::kCompatListOffset, before.end()));
  // The CRC stored in the head still matches because it covers only the data, not the head that
  // was just changed.
  EXPECT_EQ(package::CheckPackageCrc(pkgtool::PackageCrcOf(b), path.c_str()), 0);
}

}  // namespace
