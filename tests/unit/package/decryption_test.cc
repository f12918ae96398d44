#include "package/decryption.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "frame/device_profile.h"
#include "package/aes_decrypt_tool.h"
#include "package/extraction.h"
#include "pkgtool/cli.h"
#include "pkgtool/encrypt_command.h"
#include "pkgtool/package_builder.h"
#include "platform/services.h"
#include "support/fake_platform.h"
#include "support/shell_words.h"
#include "unit/package/decryption_test_support.h"

namespace package {
namespace {

using decryption_test::Bytes;
using decryption_test::RandomBytes;
using decryption_test::ReadBytes;
using decryption_test::TempDir;
using decryption_test::WriteBytes;

// Started as "<this test binary> aes_decrypt ...", the binary is the tool: the
// end-to-end test below runs it as the six child processes.
const bool kStartedAsTool = [] {
  // This runs while the globals are initialised, before main and the test framework see the
  // arguments. No argv exists at this point, so the words come from /proc, where each ends with a
  // zero byte.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> words;
  for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
  // In a normal test run the second word is something else or absent; the constant becomes false
  // and the tests start as usual.
  if (words.size() < 2 || words[1] != "aes_decrypt") return false;
  std::vector<char*> argv;
  // Skips the path of the binary, so "aes_decrypt" becomes the first word and the tool counts its
  // thirteen.
  for (std::size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
  argv.push_back(nullptr);
  int result = AesDecryptTool(static_cast<int>(argv.size() - 1), argv.data());
  // _exit does not flush stdio, so the tool's printed line would be lost without this. A result of
  // -1 leaves as exit code 255.
  std::fflush(stdout);
  ::_exit(result & 0xff);
}();

using testing_support::ShellWords;

// Runs the aes_decrypt command lines of the decryption threads in this process.
class InProcessTool : public testing_support::FakeProcesses {
 public:
  InProcessTool(std::string tool, std::string key_file) : tool_(std::move(tool)), key_file_(std::move(key_file)) {}

  // Returns a wait status as the shell would leave it, with the exit code in the second byte: 1 <<
  // 8 for a job made to fail, 127 << 8 for a command that is not the tool.
  int RunShell(const char* text, int* /*error*/) override {
    std::vector<std::string> words = ShellWords(text);
    {
      // The decryption threads call this at the same time. The lock covers only the notes and is
      // released before the tool runs, so the jobs can still overlap on the package.
      std::lock_guard<std::mutex> lock(mutex_);
      commands.emplace_back(text);
      // The first command to arrive keeps a copy of the key-factor file, because the file is gone
      // once DecryptPackage has returned.
      if (key_file_seen.empty()) {
        key_file_seen = ReadBytes(key_file_);
        // lstat looks at the path itself, so a link standing there would show up in the mode.
        struct stat status {};
        if (::lstat(key_file_.c_str(), &status) == 0) key_file_mode = status.st_mode;
      }
      // Checked before the tool is called, so a job made to fail leaves its range encrypted.
      for (const std::string& part : failing)
        if (std::string(text).find(part) != std::string::npos) return 1 << 8;
    }
    if (words.size() < 2 || words[0] != tool_ || words[1] != "aes_decrypt") return 127 << 8;
    std::vector<char*> argv;
    for (std::size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
    argv.push_back(nullptr);
    int result = AesDecryptTool(static_cast<int>(argv.size() - 1), argv.data());
    return (result & 0xff) << 8;
  }

  // Read after DecryptPackage returned.
  std::vector<std::string> commands;
  Bytes key_file_seen;
  mode_t key_file_mode = 0;
  // Must be filled before DecryptPackage starts, as the threads read it.
  std::vector<std::string> failing;  // command texts holding one of these exit 1

 private:
  // Guards the command list and the copy of the key-factor file with its mode.
  std::mutex mutex_;
  std::string tool_;
  std::string key_file_;
};

// All fields start at zero; a name too long for its field is cut but keeps its closing zero.
FileStruct Entry(const char* name, uint32_t offset, uint32_t length) {
  FileStruct entry{};
  std::snprintf(entry.FileName, sizeof entry.FileName, "%s", name);
  entry.FileOffset = offset;
  entry.FileLength = length;
  return entry;
}

// Equals fields 0, 2 and 4 of the head text in TestPackage joined together, so the two must be
// changed together.
constexpr const char* kKeyFactorText = "TKSLV300R006B13V3.1.0.77build0427zzKEYTEXTq8";

// A package of 11 entries laid out like the default profile's: boot loader 0,
// kernel 3, program 4, the update tool 8 and the archive 10; the rest plain.
struct TestPackage {
  std::vector<FileStruct> table;
  Bytes plain;

  explicit TestPackage(uint32_t program_length, uint32_t boot_length = 3 * 272 + 260,
                       uint32_t kernel_length = 7 * 272 + 100) {
    // Entries follow one another without gaps, so a tail sample past one entry lands in the next
    // one that has bytes.
    uint32_t at = kDataOffset;
    auto add = [&](const char* name, uint32_t length) {
      table.push_back(Entry(name, at, length));
      at += length;
    };
    add("u-boot.bin", boot_length);  // by default its last sample lies in entry 1
    add("env.bin", 300);
    add("config.bin", 1000);
    add("uImage", kernel_length);
    add("Program.img", program_length);
    add("logo.bin", 0);
    add("web.bin", 700);
    add("slave.bin", 0);
    add("update", 5000);
    add("tv.bin", 0);
    add("custom.zip", 900);
    // Leaves 33 bytes after the last entry and seeds the data with the program length, so packages
    // of different program lengths hold different bytes.
    plain = RandomBytes(at + 33, program_length);
    // The head area is cleared first; the head text, the entry count and the table are then copied
    // over the zeros.
    std::memset(plain.data(), 0, kDataOffset);
    const char head[] = "TKSLV300R006B13$aux$V3.1.0.77build0427zz$123$KEYTEXTq8$ECI$";
    // The size less one leaves out the closing zero of the literal.
    std::memcpy(plain.data(), head, sizeof head - 1);
    const uint32_t count = static_cast<uint32_t>(table.size());
    std::memcpy(plain.data() + kSubImageCountOffset, &count, 4);
    std::memcpy(plain.data() + kTableOffset, table.data(), table.size() * sizeof(FileStruct));
  }
};

class DecryptPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Selected before any test asks for EncryptedEntriesOfProfile.
    ASSERT_EQ(frame::SelectDeviceProfile(), 0);
    package_ = dir_.File("Program.bin");
    paths_.key_factor_path = dir_.File("update_keyfac");
    // The fixture puts no file here; InProcessTool only compares the path with the first word of
    // each command.
    paths_.tool_path = dir_.File("busybox");
  }

  // Writes the package encrypted; checks that only the three ranges changed.
  void WriteEncrypted(const TestPackage& package) {
    WriteBytes(package_, package.plain);
    const frame::Status encryption =
        EncryptPackageComponents(package_.c_str(), package.table.data(), static_cast<uint32_t>(package.table.size()),
                                 kKeyFactorText, EncryptedEntriesOfProfile());
    ASSERT_TRUE(encryption.ok()) << encryption.words();
    const Bytes encrypted = ReadBytes(package_);
    ASSERT_EQ(encrypted.size(), package.plain.size());
    std::vector<bool> may_change(encrypted.size(), false);
    for (int index : {0, 3, 4}) {
      const FileStruct& entry = package.table[static_cast<std::size_t>(index)];
      uint32_t length = index == 4 ? entry.FileLength / kRecordSize * kRecordSize : entry.FileLength;
      for (uint32_t i = 0; i < length; ++i) may_change[entry.FileOffset + i] = true;
      uint64_t past = 0;
      if (TailSampleBeyondRange(entry.FileOffset, length, kSampleInterval, &past)) may_change[past] = true;
    }
    std::size_t changed = 0;
    for (std::size_t i = 0; i < encrypted.size(); ++i) {
      if (encrypted[i] != package.plain[i]) {
        ++changed;
        ASSERT_TRUE(may_change[i]) << "byte " << i << " changed outside the encrypted ranges";
      }
    }
    EXPECT_GT(changed, 0u);
  }

  int Decrypt(const TestPackage& package, InProcessTool* tool, std::string* out) {
    // While this object lives, the commands DecryptPackage starts go to tool and not to a real
    // shell.
    platform::ScopedProcesses scoped(tool);
    ::testing::internal::CaptureStdout();
    int result = DecryptPackage(package_.c_str(), static_cast<uint32_t>(package.table.size()), package.table.data(),
                                kKeyFactorText, paths_);
    *out = ::testing::internal::GetCapturedStdout();
    return result;
  }

  bool KeyFileExists() const {
    // lstat also finds a link whose target is missing, where stat would report that nothing is
    // there.
    struct stat status {};
    return ::lstat(paths_.key_factor_path.c_str(), &status) == 0;
  }

  TempDir dir_;
  std::string package_;
  DecryptPaths paths_;
};

TEST(SplitProgramEntryTest, CutsWholeRecordsIntoFourConsecutiveParts) {
  struct Case {
    uint32_t length;
    std::array<uint32_t, 4> parts;
  };
  // Ten records over four parts give two each, and the two left over go to the first parts: 3, 3,
  // 2, 2 records or 816, 816, 544, 544 bytes. With fewer than four records the last parts stay
  // empty.
  const Case cases[] = {
      {10 * 272 + 100, {816, 816, 544, 544}},
      {8 * 272, {544, 544, 544, 544}},
      {3 * 272 + 271, {272, 272, 272, 0}},
      {271, {0, 0, 0, 0}},
      {0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    FileStruct program = Entry("Program.img", 123456, c.length);
    program.FlashOffset = 77;
    const auto parts = SplitProgramEntry(program);
    uint32_t at = program.FileOffset;
    for (int p = 0; p < 4; ++p) {
      EXPECT_EQ(parts[p].FileLength, c.parts[p]) << c.length << " part " << p;
      EXPECT_EQ(parts[p].FileOffset, at) << c.length << " part " << p;
      EXPECT_STREQ(parts[p].FileName, ("Program.img-part" + std::to_string(p)).c_str());
      at += parts[p].FileLength;
    }
    // For 2820 bytes the parts end 2720 bytes after the start, and the 100 bytes behind them are
    // left out.
    EXPECT_EQ(program.FileOffset + c.length - at, c.length % 272) << "the remainder belongs to no part";
  }
}

TEST(DecryptCommandTest, QuotesEveryValue) {
  DecryptJob job;
  // A space and a quote in the path, the two characters that would break an unquoted or simply
  // quoted command.
  job.package_path = "/mnt/usb dir/it's/Program.bin";
  job.file = Entry("uImage", 4096, 2000);
  job.key_factor_path = "/var/tmp/update_keyfac";
  job.key_factor_offset = 320;
  // The quote inside the path is written by closing the quoted part, adding an escaped quote and
  // opening a new part.
  EXPECT_EQ(DecryptCommandOf(job, kDecryptToolPath),
            "'/tmp/busybox' aes_decrypt -f '/mnt/usb dir/it'\\''s/Program.bin' -s '4096' -L '2000' -S '17' -K "
            "'/var/tmp/update_keyfac' -p '320'");
  // Splitting the command again must give back the original values: the tool path and the thirteen
  // words that the tool expects.
  EXPECT_EQ(ShellWords(DecryptCommandOf(job, kDecryptToolPath)),
            (std::vector<std::string>{"/tmp/busybox", "aes_decrypt", "-f", job.package_path, "-s", "4096", "-L", "2000",
                                      "-S", "17", "-K", "/var/tmp/update_keyfac", "-p", "320"}));
}

TEST_F(DecryptPackageTest, RestoresEveryByteAndLeavesNoKeyFile) {
  const TestPackage package(10 * 272 + 100);
  WriteEncrypted(package);
  // Stops here if the package could not be encrypted, since nothing after this would mean
  // anything.
  if (HasFatalFailure()) return;
  InProcessTool tool(paths_.tool_path, paths_.key_factor_path);
  std::string out;
  ASSERT_EQ(Decrypt(package, &tool, &out), 0) << out;
  EXPECT_EQ(ReadBytes(package_), package.plain);
  EXPECT_FALSE(KeyFileExists());

  // Six jobs in table order: boot loader, kernel, the four program parts.
  const char* names[] = {"u-boot.bin",        "uImage",           "Program.img-part0", "Program.img-part1",
                         "Program.img-part2", "Program.img-part3"};
  const auto parts = SplitProgramEntry(package.table[4]);
  const FileStruct ranges[] = {package.table[0], package.table[3], parts[0], parts[1], parts[2], parts[3]};
  std::set<std::string> expected_commands;
  for (int k = 0; k < 6; ++k) {
    EXPECT_NE(out.find(std::string("To decrypt -f ") + names[k] + " \n"), std::string::npos) << names[k];
    DecryptJob job;
    job.package_path = package_;
    job.file = ranges[k];
    job.key_factor_path = paths_.key_factor_path;
    // A record of the key-factor file is 192 bytes, a name of 128 and a block of 64, so job k
    // finds its block at 192 * k + 128: job 0 at 128, job 1 at 320, job 3 at 704.
    job.key_factor_offset = 192 * k + 128;
    expected_commands.insert(DecryptCommandOf(job, paths_.tool_path));
  }
  // Compared as sets because the threads may issue their commands in any order.
  EXPECT_EQ(std::set<std::string>(tool.commands.begin(), tool.commands.end()), expected_commands);

  // The key-factor file as the tools saw it: owner-only, six records of name and block.
  EXPECT_EQ(tool.key_file_mode & 07777, 0600u);
  ASSERT_EQ(tool.key_file_seen.size(), 6u * 192);
  const KeyFactorBlock factor = MakeKeyFactor(kKeyFactorText);
  // Carried on through the loop below and not reset for each part, so every later part adds its
  // steps to those before it.
  RecordKey running = BaseKeyOf(factor);
  for (int k = 0; k < 6; ++k) {
    const uint8_t* record = tool.key_file_seen.data() + 192 * k;
    EXPECT_STREQ(reinterpret_cast<const char*>(record), names[k]);
    // The rest of the name field must be zero, so no stray memory reaches the file.
    for (int i = static_cast<int>(std::strlen(names[k])); i < 128; ++i) EXPECT_EQ(record[i], 0) << k;
    KeyFactorBlock expected{};
    // The boot loader, the kernel and program part 0 each start from the package's own block.
    if (k < 3) {
      expected = factor;
    } else {
      // A later part starts with the key reached at the end of the part before it, one step for
      // each record. With parts of 3, 3, 2 and 2 records, the blocks of parts 1, 2 and 3 hold the
      // key after 3, 6 and 8 steps.
      for (uint32_t r = 0; r < ranges[k - 1].FileLength / 272; ++r) StepKey(running);
      // The 32-byte key fills the first half of the block, and the second half stays zero.
      std::copy(running.begin(), running.end(), expected.begin());
    }
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), record + 128)) << "block of record " << k;
  }
}

TEST_F(DecryptPackageTest, EmptyProgramPartsSucceedWithoutATool) {
  const TestPackage package(3 * 272 + 50);  // parts of 272, 272, 272 and 0 bytes
  WriteEncrypted(package);
  InProcessTool tool(paths_.tool_path, paths_.key_factor_path);
  std::string out;
  ASSERT_EQ(Decrypt(package, &tool, &out), 0) << out;
  EXPECT_EQ(ReadBytes(package_), package.plain);
  // Six jobs less the empty part 3, which needs no command.
  EXPECT_EQ(tool.commands.size(), 5u);
  EXPECT_NE(out.find("To decrypt -f Program.img-part3 \n"), std::string::npos);
  // The tool takes a length of zero as "up to the end of the file", so a command for an empty part
  // would run over everything behind it. Such a part is announced in the output but never started.
  for (const std::string& command : tool.commands) EXPECT_EQ(command.find(" -L '0'"), std::string::npos);

  // A program of fewer than 272 bytes: all four parts are empty, the bytes stay.
  const TestPackage tiny(200);
  WriteEncrypted(tiny);
  InProcessTool tiny_tool(paths_.tool_path, paths_.key_factor_path);
  ASSERT_EQ(Decrypt(tiny, &tiny_tool, &out), 0) << out;
  EXPECT_EQ(ReadBytes(package_), tiny.plain);
  // Only the boot loader and the kernel are left to decrypt.
  EXPECT_EQ(tiny_tool.commands.size(), 2u);
}

TEST_F(DecryptPackageTest, AFailedJobFailsTheStep) {
  const TestPackage package(10 * 272 + 100);
  WriteEncrypted(package);
  InProcessTool tool(paths_.tool_path, paths_.key_factor_path);
  // 704 is 192 * 3 + 128, the block of job 3. The text includes the option and its quotes, so it
  // cannot match another number in a command.
  tool.failing = {"-p '704'"};  // job 3, program part 1
  std::string out;
  EXPECT_EQ(Decrypt(package, &tool, &out), -1);
  EXPECT_NE(out.find("update decrypt Program.img-part1 failed!\n"), std::string::npos) << out;
  EXPECT_EQ(tool.commands.size(), 6u);  // the other jobs ran to their end
  // The key-factor file has to go after a failure too, not only after success.
  EXPECT_FALSE(KeyFileExists());
}

TEST_F(DecryptPackageTest, ReplacesALeftoverLinkAndFailsWhereNoFileCanBeMade) {
  // A link left at the key-factor path must not lead the key material elsewhere.
  const std::string victim = dir_.File("victim");
  WriteBytes(victim, Bytes{'k', 'e', 'e', 'p'});
  // Opening the path and writing through it would replace the contents of victim, which the
  // comparison below would show.
  ASSERT_EQ(::symlink(victim.c_str(), paths_.key_factor_path.c_str()), 0);
  const TestPackage package(4 * 272);
  WriteEncrypted(package);
  InProcessTool tool(paths_.tool_path, paths_.key_factor_path);
  std::string out;
  ASSERT_EQ(Decrypt(package, &tool, &out), 0) << out;
  EXPECT_EQ(ReadBytes(victim), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(ReadBytes(package_), package.plain);
  EXPECT_FALSE(KeyFileExists());

  // The directory does not exist, so the key-factor file cannot be created.
  paths_.key_factor_path = dir_.File("no/such/dir/update_keyfac");
  InProcessTool unused(paths_.tool_path, paths_.key_factor_path);
  EXPECT_EQ(Decrypt(package, &unused, &out), -1);
  EXPECT_EQ(out, "open file " + paths_.key_factor_path + " failed! \n");
  // Without the key-factor file no job may start, since no tool would find its block.
  EXPECT_TRUE(unused.commands.empty());
}

TEST_F(DecryptPackageTest, EncryptionRefusesRangesTheParallelDecryptionCannotRestore) {
  TestPackage overlapping(4 * 272);
  overlapping.table[3].FileOffset = overlapping.table[0].FileOffset + 100;  // kernel inside the boot loader
  WriteBytes(package_, overlapping.plain);
  const frame::Status overlap = EncryptPackageComponents(package_.c_str(), overlapping.table.data(), 11, kKeyFactorText,
                                                         EncryptedEntriesOfProfile());
  EXPECT_EQ(overlap.code(), frame::kResultFailed);
  EXPECT_NE(overlap.words().find("overlap"), std::string::npos) << overlap.words();

  // The boot loader's last sample would be the kernel's first sampled byte.
  TestPackage touching(4 * 272);
  uint64_t past = 0;
  ASSERT_TRUE(TailSampleBeyondRange(touching.table[0].FileOffset, touching.table[0].FileLength, 17, &past));
  touching.table[3].FileOffset = static_cast<uint32_t>(past);
  const frame::Status touch = EncryptPackageComponents(package_.c_str(), touching.table.data(), 11, kKeyFactorText,
                                                       EncryptedEntriesOfProfile());
  EXPECT_EQ(touch.code(), frame::kResultFailed);
  EXPECT_NE(touch.words().find("first byte"), std::string::npos) << touch.words();
  EXPECT_EQ(ReadBytes(package_), overlapping.plain);
}

// The six jobs as real processes: the shell, the quoting and six writers on one file.
TEST_F(DecryptPackageTest, SixToolProcessesRestoreThePackage) {
  char self[PATH_MAX] = {};
  // readlink adds no closing zero; the cleared buffer and the byte held back supply it.
  ssize_t size = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(size, 0);
  // Each command now starts this binary with aes_decrypt as its second word, which kStartedAsTool
  // recognises.
  paths_.tool_path = self;
  // The quote and the spaces have to get through a real shell here, not just through ShellWords.
  package_ = dir_.File("it's a dir");
  ASSERT_TRUE(std::filesystem::create_directory(package_));
  package_ += "/Program.bin";
  // The kernel's last sample lies in the first cell of the program, which another
  // process decrypts at the same time.
  const TestPackage package(64 * 272 + 271, 40 * 272 + 256, 30 * 272 + 257);
  uint64_t past = 0;
  // The kernel's remainder of 257 bytes puts its last sample past the end when the cell offset is
  // 2 or more, and then at most 14 bytes into the program.
  ASSERT_TRUE(TailSampleBeyondRange(package.table[3].FileOffset, package.table[3].FileLength, 17, &past));
  // Strictly greater, because the program's first byte is a sample of the program itself and two
  // processes must not share it.
  ASSERT_GT(past, package.table[4].FileOffset);
  ASSERT_LT(past, package.table[4].FileOffset + 17u);
  WriteEncrypted(package);
  if (HasFatalFailure()) return;
  ::testing::internal::CaptureStdout();
  // No InProcessTool is installed in this test, so the commands run as separate processes.
  int result = DecryptPackage(package_.c_str(), static_cast<uint32_t>(package.table.size()), package.table.data(),
                              kKeyFactorText, paths_);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(result, 0) << out;
  EXPECT_EQ(ReadBytes(package_), package.plain);
  EXPECT_FALSE(KeyFileExists());
}

// The package tool's "build --encrypt" and "decrypt": a package built encrypted
// and decrypted by six tool processes holds the bytes of the same package built plain.
class PackageToolEncryptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(frame::SelectDeviceProfile(), 0);
    spec_.head.inner_version = "TKSLV300R006B13";
    spec_.head.pub_version = "V3.1.0.77build0427";
    spec_.head.key_text = "builder-key";
    spec_.boards = {"NVR-A"};
    // The boot loader and kernel remainders of 258 and 261 bytes reach into the sixteenth cell,
    // which starts at 255, so a tail sample past the entry is possible. The program's last 100
    // bytes fill no record and stay plain.
    const struct {
      int index;
      std::size_t size;
      const char* file;
    } parts[] = {{0, 20 * 272 + 258, "u-boot.bin"},
                 {3, 30 * 272 + 261, "uImage"},
                 {4, 77 * 272 + 100, "program.img"},
                 {8, 3000, "update"}};
    uint32_t seed = 31;
    for (const auto& part : parts) {
      // The seed goes up with each part, so no two components share their data.
      WriteBytes(dir_.File(part.file), RandomBytes(part.size, seed++));
      spec_.components.push_back(pkgtool::ComponentSource{part.index, dir_.File(part.file), "", 0});
    }
  }

  std::string Build(const std::string& name, bool encrypted) {
    pkgtool::BuildSpec spec = spec_;
    pkgtool::BuildOptions options;
    if (encrypted) {
      // The marker in the head and the encrypting transform go together; a package without the
      // marker is refused by the decrypt command.
      spec.head.marker = "ECI";
      options.transforms.push_back(pkgtool::ComponentEncryption());
    }
    std::string error;
    const std::string path = dir_.File(name);
    // EXPECT and not ASSERT, because ASSERT may only be used in functions returning void.
    EXPECT_TRUE(pkgtool::BuildPackage(spec, path, options, &error)) << error;
    return path;
  }

  int RunDecrypt(std::vector<std::string> words, std::string* out, std::string* err) {
    words.insert(words.begin(), {"pkgtool", "decrypt"});
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // RunPkgtool writes to FILE streams, so temporary files stand in for its output and error
    // streams and are read back and closed below.
    FILE* out_file = std::tmpfile();
    FILE* err_file = std::tmpfile();
    ::testing::internal::CaptureStdout();  // the board functions' own lines
    int status = pkgtool::RunPkgtool(static_cast<int>(words.size()), argv.data(), out_file, err_file);
    ::testing::internal::GetCapturedStdout();
    for (auto [file, text] : {std::pair{out_file, out}, std::pair{err_file, err}}) {
      std::rewind(file);
      text->clear();
      // The character is kept as an int, so that EOF stays distinct from a byte of 0xff.
      for (int c; (c = std::fgetc(file)) != EOF;) *text += static_cast<char>(c);
      std::fclose(file);
    }
    return status;
  }

  static std::string Self() {
    char self[PATH_MAX] = {};
    ssize_t size = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // Gives an empty path if the link cannot be read.
    return size > 0 ? std::string(self) : std::string();
  }

  TempDir dir_;
  pkgtool::BuildSpec spec_;
};

TEST_F(PackageToolEncryptionTest, DecryptRestoresThePlainBuild) {
  const std::string plain_path = Build("plain.bin", false);
  const std::string encrypted_path = Build("Program.bin", true);
  const Bytes plain = ReadBytes(plain_path);
  const Bytes encrypted = ReadBytes(encrypted_path);
  ASSERT_EQ(plain.size(), encrypted.size());
  // The heads are left out of the comparison because the marker alone makes them differ.
  ASSERT_FALSE(std::equal(plain.begin() + kDataOffset, plain.end(), encrypted.begin() + kDataOffset));

  // Only the boot loader, kernel and program ranges (and a last sample in the gap
  // after one) differ; the update tool is stored plain.
  FileStructTable table = ReadFileStructTable(encrypted_path.c_str());
  // The highest component index used is 8, so the table must hold at least nine entries before 0,
  // 3 and 4 are read.
  ASSERT_GE(table.count, 9u);
  for (std::size_t i = kDataOffset; i < plain.size(); ++i) {
    if (plain[i] == encrypted[i]) continue;
    bool inside = false;
    for (int index : {0, 3, 4}) {
      const FileStruct& entry = table.entries[static_cast<std::size_t>(index)];
      // Allows one cell of 17 bytes after the entry for its last sample.
      inside = inside || (i >= entry.FileOffset && i < entry.FileOffset + entry.FileLength + 17u);
    }
    ASSERT_TRUE(inside) << "byte " << i;
  }
  const FileStruct& program = table.entries[4];
  // The division drops the remainder: 77 records end 20944 bytes after the start, and the 100
  // bytes from there on must equal the plain build.
  const uint32_t remainder_at = program.FileOffset + program.FileLength / 272 * 272;
  EXPECT_TRUE(std::equal(plain.begin() + remainder_at, plain.begin() + program.FileOffset + program.FileLength,
                         encrypted.begin() + remainder_at));

  std::string out;
  std::string err;
  ASSERT_EQ(RunDecrypt({"--tool", Self(), "--key-file", dir_.File("keyfac"), encrypted_path}, &out, &err), 0) << err;
  EXPECT_EQ(out, "decrypted " + encrypted_path + "\n");
  const Bytes decrypted = ReadBytes(encrypted_path);
  EXPECT_TRUE(std::equal(plain.begin() + kDataOffset, plain.end(), decrypted.begin() + kDataOffset));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("keyfac")));
  const pkgtool::HeadFields head = pkgtool::ParseHeadText(decrypted.data(), kHeadTextSize);
  // Decryption also clears the marker, so the package no longer counts as encrypted, while the
  // other head fields stay readable.
  EXPECT_EQ(head.marker, "");
  EXPECT_EQ(head.inner_version, "TKSLV300R006B13");
}

TEST_F(PackageToolEncryptionTest, DecryptRefusesPlainPackagesAndMissingTools) {
  const std::string plain_path = Build("Program.bin", false);
  const Bytes before = ReadBytes(plain_path);
  std::string out;
  std::string err;
  EXPECT_EQ(RunDecrypt({"--tool", Self(), plain_path}, &out, &err), pkgtool::kExitBadInput);
  EXPECT_NE(err.find("is not encrypted"), std::string::npos) << err;
  // This run and the next also name a plain package; whichever problem is noticed first, the exit
  // code must be the one for bad input.
  EXPECT_EQ(RunDecrypt({"--tool", dir_.File("none"), plain_path}, &out, &err), pkgtool::kExitBadInput);
  EXPECT_EQ(RunDecrypt({plain_path}, &out, &err), pkgtool::kExitBadInput);
  // Covers all three runs: none of them may have written to the package.
  EXPECT_EQ(ReadBytes(plain_path), before);
}

}  // namespace
}  // namespace package
