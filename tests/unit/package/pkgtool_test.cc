// The host package tool: packages it builds and signs are accepted by the board's
// functions, its layout rules, its errors, and its command line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frame/device_profile.h"
#include "package/extraction.h"
#include "package/integrity.h"
#include "package/package_layout.h"
#include "package/signature.h"
#include "package_test_support.h"
#include "pkgtool/flash_map.h"
#include "pkgtool/head_text.h"
#include "pkgtool/keys.h"
#include "pkgtool/package_builder.h"
#include "pkgtool/package_check.h"
#include "pkgtool/profile_roles.h"
#include "pkgtool_run.h"

namespace {

using package_test::Bytes;
using package_test::TempDir;

// Needs four bytes from at onwards, as the subscripts are not checked. The bytes are widened to
// unsigned before the shift, since a byte of 0x80 or more moved up by 24 would not fit a signed
// int. The bytes 00 00 14 00 give 0x140000.
uint32_t Le32(const Bytes& bytes, std::size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

class BuilderTest : public ::testing::Test {
 protected:
  // Writes generated bytes under the given name and returns the path. The file name matters beyond
  // the path: an entry without a name of its own shows it in the package's table.
  std::string Component(const std::string& name, std::size_t size, uint32_t seed) {
    const std::string path = dir_.File(name);
    package_test::WriteBytes(path, package_test::RandomBytes(size, seed));
    return path;
  }
  bool Build(const pkgtool::BuildSpec& spec, std::string* error, const pkgtool::BuildOptions& options = {}) {
    return pkgtool::BuildPackage(spec, dir_.File("Program.bin"), options, error);
  }
  pkgtool::BuildSpec Spec() {
    pkgtool::BuildSpec spec;
    // The head fields are filled by position: inner version, aux text and public version come
    // first and the key text is fifth, as the parsed head in the layout test shows.
    spec.head = {"TKSLV300R006B13", "aux", "V1.2.3", "", "key", ""};
    spec.boards = {"NVR-A", "NVR-B"};
    return spec;
  }
  TempDir dir_;
};

// Every component at a multiple of 4096, at least 16 bytes after the one before,
// in entry order, with its bytes; the head texts and the table as the board reads
// them; the CRC field accepted by CheckPackageCrc.
TEST_F(BuilderTest, LayoutHeadAndCrcAsTheBoardReadsThem) {
  pkgtool::BuildSpec spec = Spec();
  // With a start at 4096, the first component ends at 8176 and the 16 spare bytes reach exactly
  // 8192, where the next one starts. That ends at 12273, needs 12289 and so pushes the third to
  // 16384. The single byte still takes a block, up to 20480; the 8192 bytes end at 28672, and the
  // spare 16 move the last component to 32768.
  const std::size_t sizes[] = {4096 - 16, 4096 - 15, 1, 8192, 100};
  const int indices[] = {0, 2, 3, 4, 8};
  for (int i = 0; i < 5; ++i) {
    spec.components.push_back({indices[i], Component("c" + std::to_string(i), sizes[i], 40 + i), "", 0});
  }
  spec.components.back().name = "update";
  spec.components.back().flash_offset = 0x140000;
  std::string error;
  ASSERT_TRUE(Build(spec, &error)) << error;
  const std::string path = dir_.File("Program.bin");
  const Bytes file = package_test::ReadBytes(path);

  // 4080 bytes + 16 end exactly at 8192; 4081 + 16 need the next block.
  const uint32_t expected_offsets[] = {4096, 8192, 16384, 20480, 32768};
  EXPECT_EQ(Le32(file, package::kSubImageCountOffset), 11U);
  for (int i = 0; i < 5; ++i) {
    // A table row is 144 bytes: the name in the first 128, then length, file offset and flash
    // offset as 4-byte little-endian numbers at 128, 132 and 136. Row 8 thus starts 1152 bytes
    // into the table.
    const std::size_t entry = package::kTableOffset + 144 * static_cast<std::size_t>(indices[i]);
    EXPECT_EQ(Le32(file, entry + 128), sizes[i]) << i;
    EXPECT_EQ(Le32(file, entry + 132), expected_offsets[i]) << i;
    EXPECT_EQ(Bytes(file.begin() + expected_offsets[i], file.begin() + expected_offsets[i] + sizes[i]),
              package_test::ReadBytes(spec.components[i].path));
  }
  EXPECT_EQ(file.size(), 32768U + 100U);  // ends with the last component
  EXPECT_STREQ(reinterpret_cast<const char*>(&file[package::kTableOffset + 144 * 8]), "update");
  EXPECT_EQ(Le32(file, package::kTableOffset + 144 * 8 + 136), 0x140000U);
  EXPECT_STREQ(reinterpret_cast<const char*>(&file[package::kTableOffset]), "c0");  // the file's base name
  // Absent entries and the bytes between the components are zero.
  for (std::size_t i = package::kTableOffset + 144 * 5; i < package::kTableOffset + 144 * 8; ++i) EXPECT_EQ(file[i], 0);
  // The 16 bytes from 8176 to 8191, the smallest gap the layout allows.
  for (std::size_t i = 4096 + sizes[0]; i < 8192; ++i) EXPECT_EQ(file[i], 0);

  const pkgtool::HeadFields head = pkgtool::ParseHeadText(file.data(), package::kHeadTextSize);
  EXPECT_EQ(head.inner_version, "TKSLV300R006B13");
  EXPECT_EQ(head.aux_text, "aux");
  EXPECT_EQ(head.pub_version, "V1.2.3");
  EXPECT_EQ(head.key_text, "key");
  // The checksum is kept in the head as decimal text. It is compared with the test support's
  // reference value and then given to the board's own check, which answers 0 when it accepts.
  EXPECT_EQ(head.package_crc, std::to_string(package_test::ReferencePackageCrc(file)));
  EXPECT_EQ(package::CheckPackageCrc(pkgtool::PackageCrcOf(head), path.c_str()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[package::kCompatListOffset])), "NVR-A$NVR-B");
  for (std::size_t i = package::kDigSigOffset; i < package::kHeadSize; ++i) EXPECT_EQ(file[i], 0);  // unsigned
}

TEST_F(BuilderTest, TableCountFollowsTheProfile) {
  pkgtool::BuildSpec spec = Spec();
  spec.components.push_back({4, Component("p", 10, 1), "", 0});
  std::vector<package::FileStruct> table;
  std::string error;
  // PlanTable takes the component sizes apart from the specification, one for each component, so
  // the table can be planned without a package being written.
  ASSERT_TRUE(pkgtool::PlanTable(spec, {10}, &table, &error)) << error;
  EXPECT_EQ(table.size(), 11U);  // profile 9: entries 0 to 10
  spec.components.push_back({13, Component("q", 10, 1), "", 0});
  ASSERT_TRUE(pkgtool::PlanTable(spec, {10, 10}, &table, &error)) << error;
  // Entry 13 stretches the table to 14 rows, 0 to 13, which is also the most that fits before the
  // first component at 4096.
  EXPECT_EQ(table.size(), 14U);
  // Entry 13 has to go first, as a table of 12 rows would not hold it. A count given by hand may
  // exceed the profile's 11 rows.
  spec.components.pop_back();
  spec.count = 12;
  ASSERT_TRUE(pkgtool::PlanTable(spec, {10}, &table, &error)) << error;
  EXPECT_EQ(table.size(), 12U);
  spec.count = 10;
  // Ten rows would hold the one component, entry 4, but not the profile's last entry, 10, so the
  // count is refused.
  EXPECT_FALSE(pkgtool::PlanTable(spec, {10}, &table, &error));
  EXPECT_NE(error.find("does not hold entry 10"), std::string::npos) << error;
}

TEST_F(BuilderTest, RefusedInputsLeaveNoOutput) {
  const std::string good = Component("good", 100, 2);
  const struct {
    const char* what;
    // The changes are plain function pointers, so the lambdas can capture nothing and get the
    // component's path as an argument. Each row starts from a fresh Spec() and spoils one thing,
    // so one row cannot affect the next.
    void (*change)(pkgtool::BuildSpec&, const std::string& good);
    const char* error;
  } cases[] = {
      {"inner version too long",
       [](pkgtool::BuildSpec& s, const std::string&) { s.head.inner_version = std::string(129, 'i'); },
       "inner version has 129 characters, more than its 128"},
      {"aux text too long", [](pkgtool::BuildSpec& s, const std::string&) { s.head.aux_text = std::string(33, 'a'); },
       "aux text has 33 characters, more than its 32"},
      {"marker too long", [](pkgtool::BuildSpec& s, const std::string&) { s.head.marker = std::string(17, 'm'); },
       "marker has 17 characters, more than its 16"},
      {"dollar in a field", [](pkgtool::BuildSpec& s, const std::string&) { s.head.key_text = "a$b"; },
       "key text must not contain \"$\""},
      {"whole text too long",
       [](pkgtool::BuildSpec& s, const std::string&) {
         // Both versions stay within their own limits, so neither is refused by itself; it is the
         // two together that the head text cannot hold.
         s.head.inner_version = std::string(128, 'i');
         s.head.pub_version = std::string(128, 'p');
       },
       "head text would have"},
      {"board name too long", [](pkgtool::BuildSpec& s, const std::string&) { s.boards = {std::string(20, 'b')}; },
       "more than its 19"},
      {"too many boards", [](pkgtool::BuildSpec& s, const std::string&) { s.boards.assign(65, "B"); },
       "65 compatible boards"},
      {"too many entries", [](pkgtool::BuildSpec& s, const std::string&) { s.count = 15; },
       "15 table entries do not fit before byte 4096 (at most 14)"},
      {"index beyond the table",
       [](pkgtool::BuildSpec& s, const std::string& g) {
         s.components.push_back({14, g, "", 0});
       },
       "entry index 14 is outside the table"},
      {"same index twice",
       [](pkgtool::BuildSpec& s, const std::string& g) {
         s.components.push_back({3, g, "", 0});
         s.components.push_back({3, g, "", 0});
       },
       "entry 3 is given twice"},
      {"missing component",
       [](pkgtool::BuildSpec& s, const std::string& g) {
         s.components.push_back({3, g + ".missing", "", 0});
       },
       "cannot read component file"},
      {"name too long",
       [](pkgtool::BuildSpec& s, const std::string& g) {
         // The name field has 128 bytes; 128 letters would leave no room for the zero that ends
         // the name.
         s.components.push_back({3, g, std::string(128, 'n'), 0});
       },
       "entry name"},
      {"unknown profile", [](pkgtool::BuildSpec& s, const std::string&) { s.profile_id = 77; },
       "unknown device profile 77"},
  };
  for (const auto& c : cases) {
    pkgtool::BuildSpec spec = Spec();
    c.change(spec, good);
    std::string error;
    EXPECT_FALSE(Build(spec, &error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
  // Nothing but the component file is left in the directory.
  std::vector<std::string> names;
  // Listing the directory, and not just looking for Program.bin, also catches a temporary file
  // left under another name. With one name expected, the order in which entries are listed does
  // not matter.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"good"});
}

// A transform of the stored bytes runs before the CRC: the CRC covers what is
// stored, and the transform sees every present entry once with its final place.
TEST_F(BuilderTest, StoredBytesTransformRunsBeforeTheCrc) {
  pkgtool::BuildSpec spec = Spec();
  spec.components.push_back({3, Component("k", 5000, 3), "", 0});
  spec.components.push_back({4, Component("p", 7000, 4), "", 0});
  std::vector<int> seen;
  pkgtool::BuildOptions options;
  // Called with the package's descriptor and the entry's final place and size. Returning false
  // stops the build, and the text put in the second argument becomes its error.
  options.transforms.push_back([&seen](const pkgtool::StoredComponent& c, std::string*) {
    seen.push_back(c.index);
    if (c.roles.IndexOf(pkgtool::Role::kKernel) != c.index) return true;
    // The buffer has the entry's stored length, and the same number of bytes goes back to the same
    // place, so the table stays true. pread and pwrite take their own offset and leave the
    // descriptor's position alone.
    Bytes data(c.entry.FileLength);
    if (::pread(c.package_fd, data.data(), data.size(), c.entry.FileOffset) != static_cast<ssize_t>(data.size())) {
      return false;
    }
    for (auto& b : data) b ^= 0x5A;
    return ::pwrite(c.package_fd, data.data(), data.size(), c.entry.FileOffset) == static_cast<ssize_t>(data.size());
  });
  std::string error;
  ASSERT_TRUE(Build(spec, &error, options)) << error;
  EXPECT_EQ(seen, (std::vector<int>{3, 4}));
  const Bytes file = package_test::ReadBytes(dir_.File("Program.bin"));
  const Bytes kernel = package_test::ReadBytes(dir_.File("k"));
  // The kernel is the first component present and so starts at 4096. XOR with 0x5A changes every
  // byte, so an untouched copy would fail at the first one.
  for (std::size_t i = 0; i < kernel.size(); ++i) ASSERT_EQ(file[4096 + i], kernel[i] ^ 0x5A);
  const pkgtool::HeadFields head = pkgtool::ParseHeadText(file.data(), package::kHeadTextSize);
  EXPECT_EQ(package::CheckPackageCrc(pkgtool::PackageCrcOf(head), dir_.File("Program.bin").c_str()), 0);

  // A failing transform stops the build.
  options.transforms.push_back([](const pkgtool::StoredComponent&, std::string* e) {
    *e = "cipher failed";
    return false;
  });
  // The first transform is still in the list; it is the added one that ends the build. A new
  // output name is used because Program.bin exists from the build above.
  EXPECT_FALSE(pkgtool::BuildPackage(spec, dir_.File("second.bin"), options, &error));
  EXPECT_EQ(error, "cipher failed");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("second.bin")));
}

TEST_F(BuilderTest, SignedPackagesPassTheBoardChecksWithEveryKeyForm) {
  const package_test::TestKey& key = package_test::KeyOfBits(2048);
  const auto sample = package_test::BuildSample(dir_, 3000, 300000, 500);
  std::string error;
  ASSERT_TRUE(pkgtool::SignPackageFile(sample.path, key.pem_path, &error)) << error;
  // One signature is checked with the private PEM file, the public PEM file and the board's key
  // text. The three hold the same public half, so they have to agree.
  for (const std::string& key_path : {key.pem_path, key.public_pem_path, key.board_key_path}) {
    pkgtool::PackageReport report;
    ASSERT_TRUE(pkgtool::InspectPackage(sample.path, 9, key_path, &report, &error)) << error;
    EXPECT_TRUE(report.crc.ok());
    EXPECT_EQ(report.signature.state, pkgtool::SignatureState::kValid) << key_path << ": " << report.signature.detail;
  }
  // A public key cannot sign; a key longer than the signature block is refused.
  EXPECT_FALSE(pkgtool::SignPackageFile(sample.path, key.public_pem_path, &error));
  EXPECT_NE(error.find("signing needs the private key"), std::string::npos);
  const std::string long_key = dir_.File("long.pub_key");
  // C and 1025 ones make 1026 hex digits, which is 513 bytes: one more than the longest signature
  // block can have.
  std::ofstream(long_key) << "N = C" << std::string(1025, '1') << "\nE = 10001\n";
  pkgtool::LoadedKey loaded;
  EXPECT_FALSE(pkgtool::LoadKey(long_key, &loaded, &error));
  EXPECT_NE(error.find("513 bytes, more than the 512"), std::string::npos) << error;
  // The board refuses such a key too, without reading past the block.
  unsigned char digest[package::kSignedDigestBufferSize];
  const Bytes block = package_test::DigSigBlockOf(sample.path);
  // The board's function prints its failure on standard output, so that is captured around the
  // call; the message and the -1 are both part of its answer.
  testing::internal::CaptureStdout();
  EXPECT_EQ(package::DecryptDigSig(block.data(), digest, long_key.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rsa_pkcs1_decrypt failed, -16512\n");
}

TEST_F(BuilderTest, InspectShowsRolesAndProblems) {
  const auto sample = package_test::BuildSample(dir_, 3000, 4000, 500);
  pkgtool::PackageReport report;
  std::string error;
  ASSERT_TRUE(pkgtool::InspectPackage(sample.path, 9, "", &report, &error)) << error;
  EXPECT_EQ(report.count, 11U);
  EXPECT_EQ(report.rows[0].role, "boot loader");
  EXPECT_EQ(report.rows[2].role, "configuration");
  EXPECT_EQ(report.rows[3].role, "kernel");
  EXPECT_EQ(report.rows[4].role, "program");
  EXPECT_EQ(report.rows[8].role, "update tool");
  EXPECT_EQ(report.rows[9].role, "slot 9 (/dev/mtd7)");
  EXPECT_EQ(report.rows[10].role, "customisation");
  EXPECT_EQ(report.boards, (std::vector<std::string>{"NVR-A", "NVR-B"}));
  EXPECT_EQ(report.signature.state, pkgtool::SignatureState::kNotChecked);
  EXPECT_TRUE(report.signature.block_empty);
  // Cut the file inside the program: its entry ends past the file, the CRC fails.
  Bytes file = package_test::ReadBytes(sample.path);
  // Ten bytes of the program are kept, while the head with its table and signature block is still
  // whole. InspectPackage therefore succeeds and reports the damage in its rows, checksum and
  // signature state instead of refusing the file.
  file.resize(report.rows[4].entry.FileOffset + 10);
  package_test::WriteBytes(sample.path, file);
  ASSERT_TRUE(pkgtool::InspectPackage(sample.path, 9, package_test::KeyOfBits(2048).pem_path, &report, &error));
  EXPECT_TRUE(report.rows[4].beyond_end);
  EXPECT_FALSE(report.crc.ok());
  // A key is given this time, so the state tells of the empty signature block: unsigned, and not
  // invalid.
  EXPECT_EQ(report.signature.state, pkgtool::SignatureState::kUnsigned);
}

// ---- Command line ---------------------------------------------------------------------

using package_test::RunPkgtool;
using package_test::ToolRun;

class CommandLineTest : public ::testing::Test {
 protected:
  ToolRun Run(const std::vector<std::string>& words) { return RunPkgtool(dir_, words); }
  TempDir dir_;
};

TEST_F(CommandLineTest, HelpForEveryCommand) {
  for (const std::string command :
       {"build", "sign", "message", "attach", "pubkey", "inspect", "verify", "check", "report"}) {
    const ToolRun run = Run({command, "--help"});
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_EQ(run.out.rfind("Usage: pkgtool " + command, 0), 0U) << run.out;
  }
  EXPECT_EQ(Run({"--help"}).status, 0);
  EXPECT_EQ(Run({}).status, 2);
}

TEST_F(CommandLineTest, BuildSignInspectVerify) {
  const package_test::TestKey& key = package_test::KeyOfBits(2048);
  package_test::WriteBytes(dir_.File("uImage"), package_test::RandomBytes(5000, 1));
  package_test::WriteBytes(dir_.File("prog"), package_test::RandomBytes(70000, 2));
  package_test::WriteBytes(dir_.File("busybox"), package_test::RandomBytes(3000, 3));
  package_test::WriteBytes(dir_.File("extra"), package_test::RandomBytes(10, 4));
  const std::string package = dir_.File("Program.bin");
  // The two boards are given in both option forms, with the value as the next word and after an
  // equals sign. Entries can be given by role, as with the kernel, or by number with --entry;
  // --name and --flash-offset refer to entries by number.
  ToolRun run = Run({"build",           "-o",
                     package,           "--inner-version",
                     "TKSLV300R006B13", "--pub-version",
                     "V1.2.3",          "--board",
                     "NVR-A",           "--board=NVR-B",
                     "--kernel",        dir_.File("uImage"),
                     "--program",       dir_.File("prog"),
                     "--update-tool",   dir_.File("busybox"),
                     "--entry",         "1=" + dir_.File("extra"),
                     "--name",          "8=update",
                     "--flash-offset",  "1=0x20000"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "built " + package + "\n");

  // Unsigned: the CRC passes, the signature check with a key fails.
  run = Run({"verify", package});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("crc: ok"), std::string::npos);
  // Verify asks about the signature when a key is given. An unsigned package then fails with
  // status 1, the status for a package that was read but did not pass; status 2 is for bad input.
  run = Run({"verify", "--key", key.board_key_path, package});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("signature: unsigned"), std::string::npos);

  run = Run({"sign", "--key", key.pem_path, package});
  ASSERT_EQ(run.status, 0) << run.err;
  run = Run({"verify", "--key", key.pem_path, package});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("signature: valid"), std::string::npos);
  run = Run({"verify", "--json", "--key", key.board_key_path, package});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("{\n", 0), 0U) << run.out;  // nothing but the JSON on standard output
  EXPECT_NE(run.out.find("\"ok\": true"), std::string::npos);

  run = Run({"inspect", "--key", key.pem_path, package});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("TKSLV300R006B13"), std::string::npos);
  EXPECT_NE(run.out.find("NVR-A, NVR-B"), std::string::npos);
  EXPECT_NE(run.out.find("update tool"), std::string::npos);
  EXPECT_NE(run.out.find("0x00020000"), std::string::npos);
  EXPECT_NE(run.out.find("signature      valid"), std::string::npos);
  run = Run({"inspect", "--json", package});
  EXPECT_EQ(run.out.rfind("{\n", 0), 0U) << run.out;
  EXPECT_NE(run.out.find("\"name\": \"update\""), std::string::npos);

  // The board's functions accept what the tool made.
  std::string text;
  // Read back with the board's own reader and extractor: the table holds the given flash offset at
  // entry 1, and the extracted tool has to match its source byte for byte.
  const package::FileStructTable table = package::ReadFileStructTable(package.c_str());
  ASSERT_EQ(table.count, 11U);
  EXPECT_EQ(table.At(1)->FlashOffset, 0x20000U);
  const std::string unpacked = dir_.File("unpacked");
  EXPECT_EQ(package::ExtractUpdateTool(*table.At(8), package.c_str(), unpacked.c_str()), 0);
  EXPECT_EQ(package_test::ReadBytes(unpacked), package_test::ReadBytes(dir_.File("busybox")));

  // A byte changed after signing: verify refuses with status 1.
  Bytes file = package_test::ReadBytes(package);
  // Byte 5 lies in the head text, so this shows that the signature covers the head as well. file
  // keeps the bytes from before the change, and the next patch can still use its size and last
  // byte, which this one leaves alone.
  package_test::PatchByte(package, 5, static_cast<uint8_t>(file[5] ^ 1));
  run = Run({"verify", "--key", key.board_key_path, package});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("signature: invalid"), std::string::npos);
  // The last byte belongs to the update tool, the highest entry given. Verify now runs without a
  // key, so the failure comes from the checksum alone.
  package_test::PatchByte(package, file.size() - 1, static_cast<uint8_t>(file.back() ^ 1));
  run = Run({"verify", package});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("crc: MISMATCH"), std::string::npos);
}

// Format 2 unless the fold is asked for, with a warning; verify, inspect and check
// say which, and check gives the verdict a board of this build gives.
TEST_F(CommandLineTest, SignatureFormatIsChosenAndReported) {
  const package_test::TestKey& key = package_test::KeyOfBits(2048);
  package_test::WriteBytes(dir_.File("uImage"), package_test::RandomBytes(5000, 1));
  package_test::WriteBytes(dir_.File("prog"), package_test::RandomBytes(600000, 2));
  package_test::WriteBytes(dir_.File("version"),
                           Bytes{'P', 'U', 'B', ':', 'B', '3', '2', '2', '9', 'P', '3', '0', '\n'});
  const std::string package = dir_.File("Program.bin");
  const bool fold_accepted = package::AcceptsFoldSignature();
  const struct {
    std::vector<std::string> option;
    std::string name;
    bool warned;
    std::string check_verdict;
  } cases[] = {
      {{}, "2", false, "exit status 0: "},
      {{"--format", "2"}, "2", false, "exit status 0: "},
      {{"--format", "fold"}, "fold", true, fold_accepted ? "exit status 0: " : "exit status 244: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("format " + c.name);
    ToolRun run = Run({"build", "-o", package, "--inner-version", "TKSLV300R006B21", "--pub-version", "B3229P31",
                       "--board", "NVR-A", "--kernel", dir_.File("uImage"), "--program", dir_.File("prog")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> sign = {"sign", "--key", key.pem_path};
    sign.insert(sign.end(), c.option.begin(), c.option.end());
    sign.push_back(package);
    run = Run(sign);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "signed " + package + " (format " + c.name + ")\n");
    EXPECT_EQ(run.err.find("can be forged") != std::string::npos, c.warned) << run.err;

    run = Run({"verify", "--key", key.board_key_path, package});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("signature: valid, format " + c.name + " ("), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("can be forged") != std::string::npos, c.warned && !fold_accepted) << run.err;
    run = Run({"inspect", "--json", "--key", key.pem_path, package});
    EXPECT_NE(run.out.find("\"format\": \"" + c.name + "\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(std::string("\"board_accepts\": ") + (c.warned && !fold_accepted ? "false" : "true")),
              std::string::npos)
        << run.out;

    const std::vector<std::string> check = {"check",     package,      "--board-type",   "NVR-A",
                                            "--pub-key", key.pem_path, "--version-file", dir_.File("version"),
                                            "--",        "all",        "-check"};
    run = Run(check);
    EXPECT_NE(run.out.find("signature format      " + c.name), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("verdict               " + c.check_verdict), std::string::npos) << run.out;
    std::vector<std::string> json = check;
    json.insert(json.begin() + 2, "--json");
    run = Run(json);
    EXPECT_NE(run.out.find("\"signature_format\": \"" + c.name), std::string::npos) << run.out;
  }
  // Only the two formats are known.
  const ToolRun bad = Run({"sign", "--key", key.pem_path, "--format", "3", package});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("the format is \"2\" or \"fold\""), std::string::npos) << bad.err;
}

TEST_F(CommandLineTest, PubkeyPrintsTheBoardKeyText) {
  const package_test::TestKey& key = package_test::KeyOfBits(2048);
  const ToolRun run = Run({"pubkey", "--key", key.pem_path});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, package_test::ReadText(key.board_key_path));
  EXPECT_EQ(run.out.rfind("N = ", 0), 0U);
  // The exponent 65537 is 0x10001; it is written in whole bytes, six digits, so a zero stands in
  // front.
  EXPECT_NE(run.out.find("\nE = 010001\n"), std::string::npos);
}

TEST_F(CommandLineTest, BadInputGivesOneLineAndStatus2) {
  const std::string missing = dir_.File("missing");
  package_test::WriteBytes(dir_.File("k"), package_test::RandomBytes(10, 1));
  const std::string long_key = dir_.File("long.pub_key");
  // This key has the bare form, two numbers without the N = and E = labels, so the size limit is
  // tested for that form too; the signing test uses the labelled one.
  std::ofstream(long_key) << "C" << std::string(1025, '1') << "\n10001\n";
  // The expected text is the start of the line, as the rest may name a path or the system's
  // reason. Several rows name the same output p, which is looked for once after the loop. Entry 14
  // is turned down here by the option itself, with another message than the builder's own check of
  // the index gives.
  const struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"frobnicate"}, "pkgtool: unknown command \"frobnicate\""},
      {{"build", "--kernel", dir_.File("k")}, "pkgtool build: give the output package with -o PACKAGE"},
      {{"build", "-o", dir_.File("p"), "--kernel", missing}, "pkgtool build: cannot read component file"},
      {{"build", "-o", dir_.File("p"), "--marker", std::string(17, 'm')}, "pkgtool build: marker has 17 characters"},
      {{"build", "-o", dir_.File("p"), "--count", "15"}, "pkgtool build: 15 table entries do not fit"},
      {{"build", "-o", dir_.File("p"), "--entry", "14=" + dir_.File("k")}, "pkgtool build: --entry takes INDEX=VALUE"},
      {{"build", "-o", dir_.File("p"), "--bogus"}, "pkgtool build: unknown option --bogus"},
      {{"build", "-o", dir_.File("p"), "--name", "3=x"}, "pkgtool build: --name: no component is given for entry 3"},
      {{"build", "-o", dir_.File("p"), "--profile", "12", "--kernel", dir_.File("k"), "--layout", "7"},
       "pkgtool build: --layout takes a known flash layout number"},
      {{"inspect", missing}, "pkgtool inspect: cannot read"},
      {{"verify"}, "pkgtool verify: give exactly one package file"},
      {{"verify", "--key", missing, dir_.File("k")}, "pkgtool verify: cannot read key file"},
      {{"inspect", "--key", dir_.File("k"), dir_.File("k")}, "pkgtool inspect: "},  // not a key
      {{"pubkey", "--key", long_key}, "pkgtool pubkey: the key modulus"},
      {{"sign", "--key", missing, dir_.File("k")}, "pkgtool sign: cannot read key file"},
      {{"check", missing}, "pkgtool check: cannot read"},
      {{"check", dir_.path()}, "pkgtool check: " + dir_.path() + " is not a regular file"},
      {{"check", dir_.File("k"), "--bogus"}, "pkgtool check: unknown option --bogus"},
      {{"check", dir_.File("k"), "all"}, "pkgtool check: give exactly one package file, and the update words after --"},
      {{"check", dir_.File("k"), "--profile", "nine"}, "pkgtool check: --profile takes a profile number"},
      {{"check", dir_.File("k"), "--layout", "99"}, "pkgtool check: --layout takes a known flash layout number"},
      {{"check", dir_.File("k"), "--board-type", "NVR\n1"}, "pkgtool check: --board-type takes one line"},
      {{"check", dir_.File("k"), "--uboot-revision", std::string(200, 'V')}, "pkgtool check: --uboot-revision takes"},
      {{"check", dir_.File("k"), "--version-file", missing}, "pkgtool check: cannot read the version file"},
      {{"check", dir_.File("k"), "--version-file", dir_.path()}, "pkgtool check: cannot read the version file"},
      {{"check", dir_.File("k"), "--pub-key", dir_.File("k")}, "pkgtool check: "},  // not a key
      {{"check", dir_.File("k"), "--", "-tftp"}, "pkgtool check: \"-tftp\" is not an update word"},
      {{"check", dir_.File("k"), "--html", missing + "/page.html"}, "pkgtool check: cannot write"},
      {{"report", missing}, "pkgtool report: cannot read"},
  };
  for (const auto& c : cases) {
    const ToolRun run = Run(c.words);
    EXPECT_EQ(run.status, 2) << c.error;
    EXPECT_EQ(run.err.rfind(c.error, 0), 0U) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("p")));
}

// A NOR board copies its images onto the whole chip at their flash offsets: with
// --layout the offsets not given are the chip addresses of the layout's partitions,
// without it a package that would write a kernel over the boot loader is warned of.
TEST_F(CommandLineTest, NorImagesTakeTheChipAddressesOfTheLayout) {
  for (const char* name : {"u-boot.bin", "uImage", "prog"}) {
    package_test::WriteBytes(dir_.File(name), package_test::RandomBytes(100, 7));
  }
  const std::string package = dir_.File("Program.bin");
  const std::vector<std::string> images = {"build",
                                           "-o",
                                           package,
                                           "--profile",
                                           "12",
                                           "--board",
                                           "NVR-12",
                                           "--inner-version",
                                           "TKSLV300R006B13",
                                           "--pub-version",
                                           "B10R03P02",
                                           "--boot-loader",
                                           dir_.File("u-boot.bin"),
                                           "--kernel",
                                           dir_.File("uImage"),
                                           "--program",
                                           dir_.File("prog")};
  pkgtool::ProfileRoles roles;
  ASSERT_TRUE(pkgtool::RolesOfProfile(12, &roles));
  const int boot_loader = roles.IndexOf(pkgtool::Role::kBootLoader);
  const int kernel = roles.IndexOf(pkgtool::Role::kKernel);
  const int program = roles.IndexOf(pkgtool::Role::kProgram);
  const frame::FlashLayout& layout = *frame::FindLayout(24);

  std::vector<std::string> words = images;
  words.insert(words.end(), {"--layout", "24", "--flash-offset", std::to_string(kernel) + "=0x210000"});
  ToolRun run = Run(words);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  package::FileStructTable table = package::ReadFileStructTable(package.c_str());
  ASSERT_NE(table.At(program), nullptr);
  EXPECT_EQ(table.At(boot_loader)->FlashOffset, layout[frame::kRowBootLoader].offset);
  EXPECT_EQ(table.At(kernel)->FlashOffset, 0x210000U);  // given, kept
  EXPECT_EQ(table.At(program)->FlashOffset, layout[frame::kRowProgram].offset);
  EXPECT_NE(layout[frame::kRowProgram].offset, 0U);

  run = Run(images);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("warning: profile 12 writes the kernel image onto the whole chip at its flash offset"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(package::ReadFileStructTable(package.c_str()).At(kernel)->FlashOffset, 0U);

  // The NAND board writes into the partitions' own devices: nothing to fill, no warning.
  run = Run({"build", "-o", package, "--board", "NVR-9", "--inner-version", "TKSLV300R006B13", "--pub-version",
             "B10R03P02", "--kernel", dir_.File("uImage"), "--layout", "23"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

// The flash map page: every partition a bar to scale, the regions inside theirs, the
// texts escaped, nothing outside the page referred to.
TEST(FlashMapPageTest, PartitionsToScaleRegionsAndEscapedTexts) {
  pkgtool::MapPage page;
  page.title = "map";
  page.verdict = "exit status 0: <accepted>";
  page.accepted = true;
  // The quote and the tag would end an attribute or open an element if they were copied into the
  // page unchanged.
  page.facts = {{"board type", "NVR\"<script>"}};
  // The larger partition has twice the size of the smaller one, so with the full bar at 640 the
  // kernel's is 320 wide. The region below covers the first 0xA00000 of the program partition's
  // 0x1400000 bytes, half again: 320, from the bar's left edge at 230.
  page.partitions = {{"/dev/mtd4", "kernel", 0xA00000, 0x20000, {}}, {"/dev/mtd5", "program", 0x1400000, 0x20000, {3}}};
  page.regions = {{"/dev/mtd5", "program", 0, 0xA00000, pkgtool::RegionState::kWritten, "a&b"}};
  const std::string html = pkgtool::RenderMapPage(page);
  EXPECT_NE(html.find("<rect class=\"partition\" data-device=\"/dev/mtd4\" data-name=\"kernel\" data-size=\"10485760\" "
                      "x=\"230\" y=\"14\" width=\"320.00\""),
            std::string::npos)
      << html;  // half the largest partition: half the bar
  EXPECT_NE(html.find("width=\"640.00\""), std::string::npos);
  EXPECT_NE(
      html.find("<rect class=\"region written\" data-device=\"/dev/mtd5\" x=\"230.00\" y=\"60\" width=\"320.00\""),
      std::string::npos)
      << html;
  EXPECT_NE(html.find("<rect class=\"bad-block\""), std::string::npos);
  EXPECT_NE(html.find("NVR&quot;&lt;script&gt;"), std::string::npos);
  EXPECT_NE(html.find("a&amp;b"), std::string::npos);
  // Holds for the whole page, so neither the text from the facts nor the page itself may bring a
  // script element.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("http://www.w3.org/2000/svg\""), html.find("http"));  // the SVG name space only
  EXPECT_EQ(html.find("src="), std::string::npos);
}

}  // namespace
