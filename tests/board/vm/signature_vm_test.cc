// The package signature on a keyed board, on the VM's real MTD devices: forgeries
// of the old fold signature and rearranged pieces of a format-2 package are
// refused before anything is written, and a format-2 package signed with the
// openssl command over M is installed. One boot of the machine runs the table.
//
// The packages are signed here with the openssl command, not with the package
// tool: the fold over the pieces' SHA-256 values signed raw (PKCS #1 v1.5 type 1),
// and format 2, M = "PKGSIG-2" || length u64 LE || SHA-256 of each piece, signed
// with "openssl dgst -sha256 -sign". The forgeries come from the test tool
// fold_forge (tests/board/forge), which needs no key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/host_util.h"
#include "board/vm/vm_board.h"
#include "frame/shell_quote.h"
#include "keys.h"
#include "package/integrity.h"
#include "package/package_layout.h"
#include "package_builder.h"
#include "platform/file.h"

namespace board {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::size_t kPiece = package::kScanPieceSize;

class SignatureVm : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/update-signature-vm-XXXXXX";
    folder_ = mkdtemp(pattern);
    key_ = folder_ + "/key.pem";
    ASSERT_EQ(HostCommand("openssl genrsa -out " + frame::ShellQuote(key_) + " 2048 2>/dev/null"), 0);
    pkgtool::LoadedKey loaded;
    std::string error;
    ASSERT_TRUE(pkgtool::LoadKey(key_, &loaded, &error)) << error;
    ASSERT_TRUE(pkgtool::PublicKeyText(loaded.key.get(), &pub_key_, &error)) << error;
  }
  void TearDown() override { std::system(("rm -rf " + frame::ShellQuote(folder_)).c_str()); }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }
  std::string Read(const std::string& name) const { return ReadHostFile(Path(name)).value_or(""); }

  // An unsigned package for board "NVR-9" with this build's update tool.
  // Without the tool the first pass writes the images itself.
  std::string Build(const std::string& name, const std::string& kernel, const std::string& program,
                    bool with_tool = true) {
    pkgtool::BuildSpec spec;
    spec.head.inner_version = "TKSLV300R006B21";
    spec.head.pub_version = "B3229P31";
    spec.boards = {"NVR-9"};
    spec.components.push_back({3, Write(name + ".uImage", kernel), "uImage", 0});
    spec.components.push_back({4, Write(name + ".program", program), "program.img", 0});
    if (with_tool) spec.components.push_back({8, UpdateBinary(), "update", 0});
    std::string error;
    EXPECT_TRUE(pkgtool::BuildPackage(spec, Path(name), pkgtool::BuildOptions{}, &error)) << error;
    return Read(name);
  }

  // The package with `signature` at byte 1536, the rest of the block zero.
  static std::string WithSignature(std::string package, const std::string& signature) {
    std::string block = signature;
    block.resize(package::kDigSigSize, '\0');
    package.replace(package::kDigSigOffset, package::kDigSigSize, block);
    return package;
  }

  // Signed in the old format: the fold, signed raw.
  std::string SignFold(const std::string& name, const std::string& package) {
    Write(name, package);
    unsigned char fold[package::kDigestSize] = {};
    {
      platform::UniqueFd fd(::open(Path(name).c_str(), O_RDONLY));
      EXPECT_EQ(package::ComputeDigSigResult(fd.get(), fold), 0);
    }
    Write(name + ".fold", std::string(reinterpret_cast<char*>(fold), sizeof fold));
    EXPECT_EQ(HostCommand("openssl pkeyutl -sign -inkey " + frame::ShellQuote(key_) +
                          " -pkeyopt rsa_padding_mode:pkcs1 -in " + frame::ShellQuote(Path(name + ".fold")) + " -out " +
                          frame::ShellQuote(Path(name + ".sig"))),
              0);
    return WithSignature(package, Read(name + ".sig"));
  }

  // Signed in format 2 by the openssl command over M, built here.
  std::string SignFormat2(const std::string& name, const std::string& package) {
    std::string hashed = package;
    hashed.replace(package::kDigSigOffset, package::kDigSigSize, std::string(package::kDigSigSize, '\0'));
    std::string message = "PKGSIG-2";
    for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>(static_cast<uint64_t>(hashed.size()) >> (8 * i)));
    for (std::size_t at = 0; at < hashed.size(); at += kPiece) {
      unsigned char h[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(hashed.data()) + at, std::min(kPiece, hashed.size() - at), h);
      message.append(reinterpret_cast<char*>(h), sizeof h);
    }
    Write(name + ".M", message);
    EXPECT_EQ(HostCommand("openssl dgst -sha256 -sign " + frame::ShellQuote(key_) + " -out " +
                          frame::ShellQuote(Path(name + ".sig")) + " " + frame::ShellQuote(Path(name + ".M"))),
              0);
    return WithSignature(package, Read(name + ".sig"));
  }

  // fold_forge's output for the words (its report line in OUT.report).
  std::string Forge(const std::vector<std::string>& words, const std::string& out) {
    std::string command = frame::ShellQuote(FOLD_FORGE);
    for (const std::string& word : words) {
      command += ' ';
      command += frame::ShellQuote(word);
    }
    // In a group of its own: HostCommand sends the command's output to /dev/null.
    command =
        "{ " + command + " " + frame::ShellQuote(Path(out)) + " > " + frame::ShellQuote(Path(out + ".report")) + "; }";
    EXPECT_EQ(HostCommand(command), 0) << command;
    return Read(out);
  }

  // The package CRC of a package's bytes.
  uint32_t CrcOf(const std::string& bytes) {
    uint32_t crc = 0;
    platform::UniqueFd fd(::open(Write("crc.bin", bytes).c_str(), O_RDONLY));
    EXPECT_TRUE(package::ComputePackageCrc(fd.get(), &crc).ok());
    return crc;
  }

  std::string folder_;
  std::string key_;
  std::string pub_key_;
};

TEST_F(SignatureVm, ForgeriesAndRearrangedPiecesAreRefusedAndOnlyAnExactFormat2PackageIsWritten) {
  const std::string kernel = RandomBytes(300 * 1024 + 77, 1);
  const std::string program = RandomBytes(6 * kPiece + 5, 2);
  const std::string genuine = Build("genuine", kernel, program);
  // The program runs from below 512 KiB to past 1.75 MiB: pieces 2 to 6 are its own.
  ASSERT_GT(genuine.size(), 8 * kPiece);
  const std::string fold_signed = SignFold("fold_signed", genuine);
  const std::string format2 = SignFormat2("format2", genuine);
  Write("fold_signed", fold_signed);
  Write("fold_no_tool", SignFold("fold_no_tool", Build("no_tool", kernel, program, false)));
  Write("format2", format2);
  // The attacker's own package: its own program, unsigned.
  Build("own", kernel, RandomBytes(700 * 1024, 9));

  // Each case, with the package whose CRC its head still carries, and the line
  // fold_forge printed for it, with what it kept of the old check.
  struct Case {
    std::string name;
    std::string package;
    std::string crc_of;
    std::string forged;  // fold_forge's output name, "" for none
    std::string kept;
  };
  const std::string p3 = std::to_string(3 * kPiece);
  const std::vector<Case> cases = {
      {"the genuine package signed with the old fold", fold_signed, "genuine", "", ""},
      {"old fold: two equal pieces inserted into the program, CRC kept",
       Forge({"insert", Path("fold_signed"), p3}, "fold_insert"), "genuine", "fold_insert", "fold kept"},
      {"old fold, no tool of its own: two equal pieces inserted into the program, CRC kept",
       Forge({"insert", Path("fold_no_tool"), p3}, "fold_insert_no_tool"), "no_tool", "fold_insert_no_tool",
       "fold kept"},
      {"old fold: the attacker's package with the genuine block and chosen pieces",
       Forge({"chosen", Path("fold_signed"), Path("own")}, "fold_chosen"), "own", "fold_chosen",
       "fold of the signed package"},
      {"format 2: two equal pieces inserted into the program, CRC kept",
       Forge({"insert", Path("format2"), p3}, "f2_insert"), "genuine", "f2_insert", "fold kept"},
      {"format 2: two pieces of the program swapped, CRC kept", Forge({"swap", Path("format2"), "3", "5"}, "f2_swap"),
       "genuine", "f2_swap", "fold kept"},
      {"format 2: pieces appended, CRC kept", Forge({"append", Path("format2")}, "f2_append"), "genuine", "f2_append",
       "append"},
  };
  // The forgeries keep what the old check looks at: the CRC, and the fold where
  // fold_forge says so.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CrcOf(c.package), CrcOf(Read(c.crc_of))) << "the CRC of the head no longer holds";
    if (!c.forged.empty()) {
      EXPECT_THAT(Read(c.forged + ".report"), HasSubstr(c.kept));
    }
  }

  VmBoard vm;
  vm.Fact("board_type", "NVR-9\n");
  vm.Fact("uboot_rev", "V107\n");
  vm.VersionFile("PUB:B3229P30\nINN:TKSLV300R006B20\nBUILD:2024-12-31 10:00:00\n");
  vm.PublicKey(pub_key_);
  vm.Timeout(300);
  vm.Memory(512);
  ASSERT_TRUE(vm.Boot());
  // The first MiB of each partition holds a pattern of its own, the rest is erased:
  // any erase or write from the start shows in the first 4 MiB read back.
  constexpr uint64_t kMarked = 1 << 20;
  constexpr uint64_t kReadBack = 4 << 20;
  const std::string expected = std::string(kMarked, '\x4b') + std::string(kReadBack - kMarked, '\xff');
  const std::string expected_program = std::string(kMarked, '\x50') + std::string(kReadBack - kMarked, '\xff');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on its own: nothing left from the one before.
    vm.Remove("/tmp/busybox");
    vm.Device("/dev/mtd4", kMarked, 0x4b);
    vm.Device("/dev/mtd5", kMarked, 0x50);
    vm.Package("/mnt/usb", c.package);
    RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "all"});
    EXPECT_EQ(run.status, 244) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("update check digital signature failed.\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("update all success!")));
    EXPECT_FALSE(vm.Exists("/tmp/busybox")) << "the package's tool was taken out";
    EXPECT_TRUE(SameBytes(vm.ReadMtd(4, 0, kReadBack), expected));
    EXPECT_TRUE(SameBytes(vm.ReadMtd(5, 0, kReadBack), expected_program));
  }

  // The format-2 package as signed: installed, both images read back.
  vm.Device("/dev/mtd4", kMarked, 0x4b);
  vm.Device("/dev/mtd5", kMarked, 0x50);
  vm.Package("/mnt/usb", format2);
  RunResult run = vm.Run({"/usr/bin/update", "-local", "/mnt/usb", "all"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("update all success!\n"));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(4, 0, kernel.size()), kernel));
  EXPECT_TRUE(SameBytes(vm.ReadMtd(5, 0, program.size()), program));
  EXPECT_THAT(vm.UpdateLog(), HasSubstr("Head DigSig is equal to DigSigResult!\n"));
}

}  // namespace
}  // namespace board
