// Outside values that reach the device's shell, on the simulated board (tier 1):
// remote address, user, password, local path, cloud URL, extra words, entry names
// and texts of a package, names in the OEM archive, values of "/proc/env". Every
// value carries shell metacharacters, spaces, quotes, line feeds or a leading dash;
// each stays one argument, and the canary command that the values try to start
// never runs (the board's calls log and the canary's own file show it).
//
// Also: the ftp password never reaches a log or the console, and no package without
// a valid signature is installed, or has anything of it run, when "/.pub_key" exists.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "board/scenario_support.h"
#include "package/package_layout.h"

#ifndef CUSTOMISATION_PROBE_BINARY
#define CUSTOMISATION_PROBE_BINARY ""
#endif

namespace {

namespace fs = std::filesystem;
using scenario::BoardScenario;
using scenario::kPackageDir;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kCanaryFile = "/.board/canary-ran";

// Values that start the canary if any shell sees them unquoted. `n` tells the
// places apart in the calls log.
std::string Hostile(const std::string& n) {
  return "a'b\" c;canary " + n + ";$(canary " + n + ")`canary " + n + "`|canary " + n + "&&canary " + n;
}

class InjectionScenario : public BoardScenario {
 protected:
  void SetUp() override {
    BoardScenario::SetUp();
    if (IsSkipped()) return;
    // The canary: records its call through the board's stand-in and leaves a file.
    board_.WriteFile("/usr/bin/canary",
                     "#!/bin/sh\n"
                     "echo \"$@\" >>" +
                         std::string(kCanaryFile) +
                         "\n"
                         "exec /.board/standin canary \"$0\" \"$@\"\n",
                     0755);
  }

  void ExpectNoCanary() const {
    EXPECT_FALSE(board_.Exists(kCanaryFile)) << board_.ReadFile(kCanaryFile).value_or("");
    EXPECT_THAT(board_.Calls("canary"), IsEmpty());
  }

  // Everything the tool wrote where a person or a process could read it.
  std::string AllOutput(const board::RunResult& run) const {
    return board_.UpdateLog() + board_.ReadFile("/var/log/update.log").value_or("") + run.out + run.err;
  }
};

// ---------------------------------------------------------------- transfers

TEST_F(InjectionScenario, FtpUserPasswordAndPathReachTheServerAsTyped) {
  const std::string user = "u s'e\";$(canary 1)`canary 2`";
  const std::string password = "-p w'\"|canary 3;$(canary 4)";
  ASSERT_LE(user.size(), 31U);
  ASSERT_LE(password.size(), 31U);
  const std::string path = "fw d'i\"r;$(canary 5)`canary 6`&x";
  const std::string package = BuildPackage({});
  board_.ServeFtp(path + "/Program.bin", package).FtpAccount(user, password);
  board::RunResult run = Update({"-ftp", "127.0.0.1", "-u", user, "-p", password, "-path", path, "all", "-check"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(board_.ReadFile("/tmp/Program.bin") == package);
  ExpectNoCanary();
  EXPECT_THAT(AllOutput(run), Not(HasSubstr("-p w'")));
}

TEST_F(InjectionScenario, TftpPathAndAddressStayOneArgument) {
  const std::string path = "-fw d'i\"r;$(canary 7)`canary 8`";
  const std::string package = BuildPackage({});
  board_.ServeTftp(path + "/Program.bin", package);
  board::RunResult run = Update({"-tftp", "127.0.0.1", "-path", path, "all", "-check"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(board_.ReadFile("/tmp/Program.bin") == package);
  // An address that is no address: the transfer fails, nothing else runs.
  board::RunResult address = Update({"-tftp", "127.0.0.1;canary 9", "all", "-check"});
  ExpectFailedRun(address);
  board::RunResult newline = Update({"-tftp", "127.0.0.1\ncanary 10", "all", "-check"});
  ExpectFailedRun(newline);
  ExpectNoCanary();
}

TEST_F(InjectionScenario, ACloudUrlReachesNoShell) {
  board_.Http().Serve("fw/Program.bin", BuildPackage({}));
  for (const std::string& url : {std::string("http://127.0.0.1/fw/Program.bin;canary 11"),
                                 std::string("http://127.0.0.1/$(canary 12)`canary 13`"),
                                 std::string("-o/tmp/x http://127.0.0.1/fw/Program.bin'\"")}) {
    board::RunResult run = Update({"-mycloud", url, "all", "-check"});
    ExpectFailedRun(run);
  }
  ExpectNoCanary();
}

// ---------------------------------------------------------------- local paths and words

// The whole first pass from a folder with every kind of character in its name: the
// package is staged from it, the package's tool relaunched on it, and both images
// written.
TEST_F(InjectionScenario, ALocalFolderOfAnyNameIsUpdatedFrom) {
  PrepareWrites();
  board_.Remove("/tmp/busybox");
  scenario::PackageSpec spec;
  spec.update_tool = board::PackageBusybox();
  const std::string package = BuildPackage(spec);
  const std::string folder = "/mnt/-a b'c\"" + std::string("$(canary 14);canary 15\n`canary 16`|x");
  board_.Package(folder, package);
  board::RunResult run =
      board_.Run({"/bin/sh", "-c", "exec -a nvr-update /usr/bin/update \"$@\"", "sh", "-local", folder, "all", "-w"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(board_.ReadFile("/dev/mtd4") == Written(kernel_));
  EXPECT_TRUE(board_.ReadFile("/dev/mtd5") == Written(program_));
  EXPECT_THAT(run.out, HasSubstr("update all success!"));
  ExpectNoCanary();
}

// A relative folder whose name looks like an option is still a folder.
TEST_F(InjectionScenario, AFolderNamedLikeAnOptionIsAFolder) {
  const std::string package = BuildPackage({});
  board_.Package("/-rf", package).Package("/--help", package);
  for (const char* folder : {"-rf", "--help"}) {
    board::RunResult run =
        board_.Run({"/bin/sh", "-c", "cd / && exec /usr/bin/update \"$@\"", "sh", "-local", folder, "all", "-check"});
    EXPECT_EQ(run.status, 0) << folder << "\n" << run.out << run.err;
  }
  EXPECT_TRUE(board_.ReadFile("/-rf/Program.bin") == package);
}

// Words the tool does not know go to the package's own tool: each reaches it as a
// word of its own (words are split at blanks, as the words are handed on in one
// text), and none is run.
TEST_F(InjectionScenario, UnknownWordsReachThePackagesToolAsWords) {
  scenario::PackageSpec spec;
  spec.update_tool =
      "#!/bin/sh\n"
      "for word in \"$@\"; do printf '[%s]\\n' \"$word\"; done >/.board/relaunch.args\n";
  board_.Package(kPackageDir, BuildPackage(spec));
  const std::vector<std::string> words = {"-fix", "$(canary 17)", "`canary 18`;canary 19", "-rf", "'q\"", "a\tb"};
  std::vector<std::string> args = {"-local", kPackageDir, "all"};
  args.insert(args.end(), words.begin(), words.end());
  board::RunResult run = Update(args);
  Show(run);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::istringstream recorded(board_.ReadFile("/.board/relaunch.args").value_or(""));
  std::vector<std::string> received;
  for (std::string line; std::getline(recorded, line);) received.push_back(line);
  std::vector<std::string> expected = {"[update]", "[-local]"};
  ASSERT_GE(received.size(), 3U) << run.out;
  expected.push_back(received[2]);  // the package's folder, as the tool chose it
  for (const char* word :
       {"-fix", "$(canary", "17)", "`canary", "18`;canary", "19", "-rf", "'q\"", "a", "b", "-loop"}) {
    expected.push_back(std::string("[") + word + "]");
  }
  // Between the folder and the words: the type and flag words of the request.
  std::vector<std::string> tail(received.end() - std::min(received.size(), expected.size() - 3), received.end());
  EXPECT_THAT(tail, ElementsAreArray(expected.begin() + 3, expected.end())) << run.out;
  ExpectNoCanary();
  // An address that is not one never reaches a command.
  board::RunResult remote = Update({"-tftp", "1.2.3.4;canary 20", "all", "-fix"});
  EXPECT_EQ(remote.Code(), -1);
  EXPECT_THAT(remote.out, HasSubstr("invalid remote address: 1.2.3.4;canary 20\n"));
  ExpectNoCanary();
}

// ---------------------------------------------------------------- package texts

// Entry names, versions and the key text of an encrypted package go into logs, the
// key-factor file and the decryption commands; a full second pass decrypts and writes.
TEST_F(InjectionScenario, EntryNamesAndHeadTextsOfAnEncryptedPackage) {
  PrepareWrites();
  scenario::PackageSpec spec;
  // Head fields cannot hold "$", their separator.
  spec.inner = std::string(scenario::kImageInner) + "'\"`canary 21`;canary 21";
  spec.extra_args = {"--encrypt",
                     "--key-text",
                     "k'\";canary 22;`canary 23`",
                     "--name",
                     "3=-k " + Hostile("24"),
                     "--name",
                     "4=" + Hostile("25") + "\n-x"};
  board_.Package(kPackageDir, BuildPackage(spec));
  board::RunResult run = Local({"all", "-w", "-loop"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(board_.ReadFile("/dev/mtd4") == Written(kernel_));
  EXPECT_TRUE(board_.ReadFile("/dev/mtd5") == Written(program_));
  ExpectNoCanary();
}

// ---------------------------------------------------------------- customisation

class CustomisationInjection : public InjectionScenario {
 protected:
  // An archive with the member names exactly as given (Python's zipfile).
  std::string Zip(const std::vector<std::pair<std::string, std::string>>& members) {
    const std::string folder = board_.Folder() + "/zip";
    fs::create_directories(folder);
    std::string command = "/usr/bin/python3 -c " +
                          frame::ShellQuote(
                              "import sys, zipfile\n"
                              "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                              "    for i in range(2, len(sys.argv), 2):\n"
                              "        z.writestr(zipfile.ZipInfo(sys.argv[i]), sys.argv[i + 1])\n") +
                          " " + frame::ShellQuote(folder + "/custom.zip");
    for (const auto& [name, content] : members)
      command += " " + frame::ShellQuote(name) + " " + frame::ShellQuote(content);
    EXPECT_EQ(scenario::HostCommand(command), 0) << command;
    return scenario::ReadHost(folder + "/custom.zip");
  }
  board::RunResult LoadCustom(const std::string& archive) {
    board_.InstallProgram("/usr/bin/customisation_probe", CUSTOMISATION_PROBE_BINARY)
        .WriteFile("/tmp/custom.zip", archive);
    board::RunResult run = board_.Run({"/usr/bin/customisation_probe", "custom", "/tmp/custom.zip"});
    Show(run);
    return run;
  }
};

TEST_F(CustomisationInjection, MemberNamesOfTheArchiveRunNothing) {
  const std::string archive = Zip({{"oem/" + Hostile("26") + ".bmp", "x"},
                                   {"oem/-rf", "x"},
                                   {"oem/$(canary 27)/logo.jpg", "x"},
                                   {"oem/a\nb;canary 28", "x"},
                                   {"oem/cfginfo.txt", "LANGUAGE:1\n"}});
  board::RunResult run = LoadCustom(archive);
  EXPECT_NE(run.status, 124) << run.out << run.err;
  ExpectNoCanary();
}

TEST_F(CustomisationInjection, EnvironmentValuesAreCopiedAsData) {
  const std::string serial = "DEVICE_SERIAL_NUMBER=$(canary 29)`canary 30`;canary 31\n";
  const std::string mac = "MAC_ADDRESS='\"|canary 32 -rf\n";
  board_.Fact("env", serial + mac);
  const std::string archive =
      Zip({{"oem/manuinfo.txt", "DEVICE_SERIAL_NUMBER:0\nMAC_ADDRESS:0\nMODEL:x\n"}, {"oem/cfginfo.txt", "A:1\n"}});
  board::RunResult run = LoadCustom(archive);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The merged information holds the values as the environment gave them.
  const std::string merged = board_.ReadFile("/tmp/oem/manuinfoTmp.txt").value_or("");
  EXPECT_THAT(merged, HasSubstr(serial)) << merged;
  EXPECT_THAT(merged, HasSubstr(mac)) << merged;
  EXPECT_THAT(board_.Calls("loadtools"), Not(IsEmpty()));
  ExpectNoCanary();
}

// ---------------------------------------------------------------- the ftp password

struct PasswordRun {
  const char* name;
  bool server_accepts;
  std::vector<std::string> words;  // after the ftp words
};
void PrintTo(const PasswordRun& c, std::ostream* out) {
  *out << c.name;
}

class PasswordSecrecy : public InjectionScenario, public ::testing::WithParamInterface<PasswordRun> {};

TEST_P(PasswordSecrecy, NeverInALogOrOnTheConsole) {
  const PasswordRun& c = GetParam();
  const std::string password = "Zq7-secret-Pw";
  PrepareWrites();
  const std::string package = BuildPackage({});
  board_.ServeFtp("Program.bin", package).ServeFtp("uImage", kernel_);
  // The debug loader writes through the device busybox's flash applets.
  if (std::find(c.words.begin(), c.words.end(), "-d") != c.words.end()) {
    ASSERT_TRUE(board::UseDeviceFlashApplets(board_));
  }
  board_.FtpAccount("admin", c.server_accepts ? password : "other");
  std::vector<std::string> words = {"-ftp", "127.0.0.1", "-p", password};
  words.insert(words.end(), c.words.begin(), c.words.end());
  board::RunResult run = Update(words);
  if (c.server_accepts) {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  } else {
    EXPECT_NE(run.status, 0);
  }
  const std::string everything = AllOutput(run);
  EXPECT_THAT(everything, Not(HasSubstr(password)));
  EXPECT_THAT(everything, Not(HasSubstr("secret")));
  EXPECT_THAT(board_.UpdateLog(), HasSubstr("******"));
}

INSTANTIATE_TEST_SUITE_P(Runs, PasswordSecrecy,
                         ::testing::Values(PasswordRun{"Check", true, {"all", "-check"}},
                                           PasswordRun{"WrongPassword", false, {"all", "-check"}},
                                           PasswordRun{"SecondPassUpdate", true, {"all", "-w", "-loop"}},
                                           PasswordRun{"DebugLoader", true, {"-d", "uImage", "-w"}}),
                         [](const ::testing::TestParamInfo<PasswordRun>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- signatures

// What a package can be short of when the board holds "/.pub_key".
// kForeignBlock: the signature block of another package, signed with the board's key.
enum class Bad { kUnsigned, kOtherKey, kChangedAfterSigning, kForeignBlock };

class SignatureScenario : public InjectionScenario {
 protected:
  void SetUp() override {
    InjectionScenario::SetUp();
    if (IsSkipped()) return;
    std::string pub_key;
    key_ = MakeKey("board", &pub_key);
    std::string unused;
    other_key_ = MakeKey("other", &unused);
    board_.PublicKey(pub_key);
    PrepareWrites();
  }

  // A package with an update tool that leaves a mark when anything runs it.
  std::string BadPackage(Bad bad) {
    scenario::PackageSpec spec;
    spec.boot_loader = true;
    spec.config = true;
    spec.update_tool = "#!/bin/sh\ncanary package-tool \"$@\"\n";
    if (bad == Bad::kOtherKey) spec.sign_key = other_key_;
    if (bad == Bad::kChangedAfterSigning) spec.sign_key = key_;
    std::string package = BuildPackage(spec);
    // A byte of the table padding: outside the CRC, inside the signed digest.
    if (bad == Bad::kChangedAfterSigning) package[4000] = 1;
    if (bad == Bad::kForeignBlock) {
      scenario::PackageSpec other;
      other.sign_key = key_;
      const std::string genuine = BuildPackage(other);
      package.replace(package::kDigSigOffset, package::kDigSigSize, genuine, package::kDigSigOffset,
                      package::kDigSigSize);
    }
    return package;
  }

  void ExpectNothingInstalled(const board::RunResult& run) const {
    ExpectFailedRun(run);
    EXPECT_THAT(FlashToolLines(), IsEmpty()) << run.out;
    for (const char* device : {"/dev/mtd3", "/dev/mtd4", "/dev/mtd5"}) {
      EXPECT_TRUE(board_.ReadFile(device) == Untouched()) << device;
    }
    EXPECT_THAT(board_.Calls("loadtools"), IsEmpty());
    ExpectNoCanary();
  }

  std::string key_;
  std::string other_key_;
};

// Check-only runs through every transfer.
TEST_F(SignatureScenario, NoTransferAcceptsAPackageWithoutAValidSignature) {
  for (Bad bad : {Bad::kUnsigned, Bad::kOtherKey, Bad::kChangedAfterSigning}) {
    const std::string package = BadPackage(bad);
    board_.Package(kPackageDir, package).ServeTftp("Program.bin", package).ServeFtp("Program.bin", package);
    board_.Http().Serve("Program.bin", package);
    const std::vector<std::vector<std::string>> runs = {
        {"-local", kPackageDir, "all", "-check"},
        {"-tftp", "127.0.0.1", "all", "-check"},
        {"-ftp", "127.0.0.1", "all", "-check"},
        {"-mycloud", "http://127.0.0.1/Program.bin", "all", "-check"},
    };
    for (const auto& words : runs) {
      SCOPED_TRACE(words[0] + " bad=" + std::to_string(static_cast<int>(bad)));
      board_.Remove("/tmp/Program.bin");
      board::RunResult run = Update(words);
      ExpectNothingInstalled(run);
      EXPECT_THAT(run.out, HasSubstr("err:")) << run.out;
    }
  }
}

// Installing runs of every component group, first and second pass, and the
// positional path: each fails, writes nothing and runs nothing of the package.
struct InstallRun {
  const char* name;
  std::vector<std::string> words;  // after "-local /mnt/pkg"
  Bad bad;
  std::string typed = {};  // what the person at the terminal types
};
void PrintTo(const InstallRun& c, std::ostream* out) {
  *out << c.name;
}

class UnsignedInstall : public SignatureScenario, public ::testing::WithParamInterface<InstallRun> {};

TEST_P(UnsignedInstall, InstallsNothingAndRunsNothing) {
  const InstallRun& c = GetParam();
  board_.Remove("/tmp/busybox");
  board_.Package(kPackageDir, BadPackage(c.bad));
  std::vector<std::string> words = {"-local", kPackageDir};
  words.insert(words.end(), c.words.begin(), c.words.end());
  board::RunResult run = board_.Run(
      [&] {
        std::vector<std::string> args = {"/bin/sh", "-c", "exec -a nvr-update /usr/bin/update \"$@\"", "sh"};
        args.insert(args.end(), words.begin(), words.end());
        return args;
      }(),
      c.typed);
  ExpectNothingInstalled(run);
  EXPECT_EQ(run.Code(), -12) << run.out;
  EXPECT_THAT(run.out, HasSubstr("update check digital signature failed.")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Groups, UnsignedInstall,
    ::testing::Values(InstallRun{"All", {"all", "-w"}, Bad::kUnsigned},
                      InstallRun{"Kernel", {"uImage", "-w"}, Bad::kChangedAfterSigning},
                      InstallRun{"Program", {"program", "-w"}, Bad::kOtherKey},
                      InstallRun{"BootLoader", {"u-boot", "-w", "-f"}, Bad::kChangedAfterSigning},
                      InstallRun{"Configuration", {"config", "-w"}, Bad::kUnsigned},
                      InstallRun{"SecondPass", {"all", "-w", "-loop"}, Bad::kChangedAfterSigning},
                      // A second pass checks every group, not only kernel and program.
                      InstallRun{"SecondPassBootLoader", {"u-boot", "-w", "-loop"}, Bad::kForeignBlock, "y\r"},
                      InstallRun{"SecondPassConfiguration", {"config", "-w", "-loop"}, Bad::kForeignBlock},
                      InstallRun{"Positional", {"all", "-w", "-fix"}, Bad::kOtherKey}),
    [](const ::testing::TestParamInfo<InstallRun>& info) { return std::string(info.param.name); });

// The control: the same package signed with the board's key is installed.
TEST_F(SignatureScenario, AValidlySignedPackageIsInstalled) {
  scenario::PackageSpec spec;
  spec.sign_key = key_;
  board_.Package(kPackageDir, BuildPackage(spec));
  board::RunResult run = Local({"all", "-w", "-loop"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(board_.ReadFile("/dev/mtd4") == Written(kernel_));
  EXPECT_TRUE(board_.ReadFile("/dev/mtd5") == Written(program_));
}

}  // namespace
