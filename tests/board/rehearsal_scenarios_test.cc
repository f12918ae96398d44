// "pkgtool check" against the board itself: one table of cases gives both the
// facts the package tool is told and the facts the tier-1 board holds; the
// exit status, the messages and the order of the flash writes it predicts must
// be those of the real update tool on the board, both passes included.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board/scenario_support.h"
#include "package/package_layout.h"

namespace scenario {
namespace {

using ::testing::HasSubstr;

enum class Key { kNone, kSigner, kOther };  // "/.pub_key": none, the signer's, an unrelated key

struct RehearsalCase {
  const char* name;
  // The package.
  std::string inner = kImageInner;
  std::string pub = "B3229P40";
  std::vector<std::string> boards = {"NVR-0", kBoardType};
  bool boot_loader = false;
  bool sign = false;
  bool encrypt = false;
  bool break_crc = false;
  bool kernel = true;
  std::size_t kernel_size = 0;  // 0: the scenario's kernel
  // The board.
  std::string board_type = kBoardType;
  std::string local_inner = kLocalInner;
  std::string local_pub = "B3229P31";
  std::string uboot_revision;  // empty: none
  Key key = Key::kNone;
  // The request after "-local DIR".
  std::vector<std::string> words = {"all", "-w"};
  std::string typed;  // what the person at the terminal types
  // What the board must end with (the prediction must say the same).
  int status = 0;
  std::vector<std::string> written;       // devices written, in order
  std::vector<std::string> actions = {};  // the predicted writer's actions, when the case names them
};

void PrintTo(const RehearsalCase& c, std::ostream* out) {
  *out << c.name;
}

RehearsalCase Case(const char* name) {
  RehearsalCase c;
  c.name = name;
  c.written = {"/dev/mtd4", "/dev/mtd5"};
  return c;
}

template <typename F>
RehearsalCase With(RehearsalCase c, F change) {
  change(c);
  return c;
}

// A board and package that boot loader rule 1 covers; the revision decides.
RehearsalCase BootLoaderRuleCase(const char* name, const char* revision) {
  RehearsalCase c = Case(name);
  c.boot_loader = true;
  c.inner = "TKSLV300R004B03";
  c.local_inner = "TKSLV300R004B02";
  c.pub = "B3218P76";
  c.local_pub = "B3218P70";
  c.uboot_revision = revision;
  return c;
}

const std::vector<RehearsalCase>& Cases() {
  static const std::vector<RehearsalCase> kCases = {
      Case("Valid"),
      With(Case("WrongBoard"),
           [](RehearsalCase& c) {
             c.board_type = "NVR-7";
             c.status = 248;
             c.written = {};
           }),
      With(Case("OlderVersion"),
           [](RehearsalCase& c) {
             c.local_pub = "B3229P50";
             c.status = 249;
             c.written = {};
           }),
      With(Case("RefusedPair"),
           [](RehearsalCase& c) {
             c.inner = "TKSLV300R006B13";
             c.local_inner = "TKSLV300R006B70";
             c.status = 243;
             c.written = {};
           }),
      With(Case("CrcBroken"),
           [](RehearsalCase& c) {
             c.break_crc = true;
             c.status = 247;
             c.written = {};
           }),
      With(Case("SignedWithTheKey"),
           [](RehearsalCase& c) {
             c.sign = true;
             c.key = Key::kSigner;
           }),
      With(Case("SignedWithoutAKey"), [](RehearsalCase& c) { c.sign = true; }),
      With(Case("UnsignedWithAKey"),
           [](RehearsalCase& c) {
             c.key = Key::kOther;
             c.status = 244;
             c.written = {};
           }),
      With(Case("SignedWithAnotherKey"),
           [](RehearsalCase& c) {
             c.sign = true;
             c.key = Key::kOther;
             c.status = 244;
             c.written = {};
           }),
      With(Case("ForcedOverAnOlderVersion"),
           [](RehearsalCase& c) {
             c.local_pub = "B3229P50";
             c.words = {"all", "-force", "-w"};
           }),
      With(Case("ForcedOverABrokenCrc"),
           [](RehearsalCase& c) {
             c.break_crc = true;
             c.words = {"all", "-force", "-w"};
           }),
      With(BootLoaderRuleCase("BootLoaderRuleForcesAWrite", "V105"),
           [](RehearsalCase& c) {
             c.written = {"/dev/mtd4", "/dev/mtd1", "/dev/mtd5"};
           }),
      BootLoaderRuleCase("BootLoaderRuleWithANewEnoughRevision", "V107"),
      With(Case("Encrypted"), [](RehearsalCase& c) { c.encrypt = true; }),
      // Two groups of an encrypted package: one relaunch installs both, its
      // second group without checking the package its first group decrypted.
      With(Case("EncryptedKernelAndProgram"),
           [](RehearsalCase& c) {
             c.encrypt = true;
             c.words = {"uImage", "program", "-w"};
           }),
      With(Case("EncryptedAllAndBootLoader"),
           [](RehearsalCase& c) {
             c.encrypt = true;
             c.boot_loader = true;
             c.words = {"all", "uboot", "-w"};
             c.typed = "y\r";
             c.written = {"/dev/mtd4", "/dev/mtd5", "/dev/mtd1"};
           }),
      // A package without a kernel asked "all": the empty kernel writes nothing.
      With(Case("EmptyNandComponent"),
           [](RehearsalCase& c) {
             c.kernel = false;
             c.written = {"/dev/mtd5"};
             c.actions = {"nothing written", "write"};
           }),
      // A 12 MiB kernel for the 10 MiB kernel partition: refused before anything is
      // erased, and the program of the same group is not written either.
      With(Case("ComponentDoesNotFit"),
           [](RehearsalCase& c) {
             c.kernel_size = 12 << 20;
             c.status = 255;
             c.written = {};
             c.actions = {"refused"};
           }),
      With(Case("CheckOnly"),
           [](RehearsalCase& c) {
             c.words = {"all", "-check"};
             c.written = {};
           }),
      With(Case("CheckOnlyOfAnOlderVersion"),
           [](RehearsalCase& c) {
             c.local_pub = "B3229P50";
             c.words = {"all", "-check"};
             c.status = 249;
             c.written = {};
           }),
  };
  return kCases;
}

// The string values of one array of the JSON output ("messages": [...]), which the
// package tool writes one element a line.
std::vector<std::string> JsonStrings(const std::string& json, const std::string& key) {
  std::vector<std::string> values;
  std::size_t at = json.find("\"" + key + "\": [");
  if (at == std::string::npos) return values;
  at = json.find('\n', at);
  while (at != std::string::npos) {
    std::size_t end = json.find('\n', at + 1);
    std::string line = json.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    std::size_t quote = line.find('"');
    if (quote == std::string::npos) break;
    std::string value;
    for (std::size_t i = quote + 1; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        if (line[i] == 'n') {
          value += '\n';
        } else if (line[i] == 't') {
          value += '\t';
        } else if (line[i] == 'u') {
          value += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
          i += 4;
        } else {
          value += line[i];
        }
      } else {
        value += line[i];
      }
    }
    values.push_back(value);
    at = end;
  }
  return values;
}

// The "device" and "action" fields of each object of the "writes" array, in order.
struct JsonWrite {
  std::string device;
  std::string action;
};
std::vector<JsonWrite> Writes(const std::string& json) {
  std::vector<JsonWrite> writes;
  auto field = [&json](const char* key, std::size_t from, std::size_t to) {
    const std::string quoted = std::string("\"") + key + "\": \"";
    const std::size_t at = json.find(quoted, from);
    if (at == std::string::npos || at > to) return std::string();
    const std::size_t start = at + quoted.size();
    return json.substr(start, json.find('"', start) - start);
  };
  const std::size_t list = json.find("\"writes\": [");
  for (std::size_t at = json.find('{', list); list != std::string::npos && at != std::string::npos;
       at = json.find('{', at + 1)) {
    const std::size_t end = json.find('}', at);
    writes.push_back({field("device", at, end), field("action", at, end)});
  }
  return writes;
}

// The devices the board's writer writes ("action": "write"), in order.
std::vector<std::string> WriteDevices(const std::string& json) {
  std::vector<std::string> devices;
  for (const JsonWrite& write : Writes(json)) {
    if (write.action == "write") devices.push_back(write.device);
  }
  return devices;
}

std::vector<std::string> WriteActions(const std::string& json) {
  std::vector<std::string> actions;
  for (const JsonWrite& write : Writes(json)) actions.push_back(write.action);
  return actions;
}

// The exit status of a command run through the host's shell (HostCommand gives the
// wait status and sends the output nowhere, so commands write their files in a
// subshell of their own).
int ExitStatus(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

class RehearsalAgreement : public BoardScenario, public ::testing::WithParamInterface<RehearsalCase> {};

TEST_P(RehearsalAgreement, ThePredictionIsWhatTheBoardDoes) {
  const RehearsalCase& c = GetParam();
#ifdef PKGTOOL_BINARY
  const std::string pkgtool = PKGTOOL_BINARY;
#else
  const std::string pkgtool;
#endif
  // The package, with the tier-1 board's stand-in tool as the package's update tool.
  PackageSpec spec;
  spec.inner = c.inner;
  spec.pub = c.pub;
  spec.boards = c.boards;
  spec.boot_loader = c.boot_loader;
  spec.update_tool = board::PackageBusybox();
  spec.kernel = c.kernel;
  if (c.kernel_size != 0) kernel_ = RandomBytes(c.kernel_size, 7);
  std::string pub_key;
  const std::string signer = MakeKey("signer", &pub_key);
  if (c.sign) spec.sign_key = signer;
  if (c.encrypt) spec.extra_args = {"--encrypt", "--key-text", "KEY-7"};
  std::string package = BuildPackage(spec);
  if (c.break_crc) package[package::kDataOffset + 100] ^= 0x5a;
  const std::string package_file = HostFile("rehearsed.bin", package);

  // The same facts on both sides.
  const std::string version = "PUB:" + c.local_pub + "\nINN:" + c.local_inner + "\n";
  std::vector<std::string> check = {pkgtool,        "check",      package_file,     "--json",
                                    "--board-type", c.board_type, "--version-file", HostFile("version", version)};
  board_.VersionFile(version).Fact("board_type", c.board_type + "\n");
  if (!c.uboot_revision.empty()) {
    board_.Fact("uboot_rev", c.uboot_revision + "\n");
    check.insert(check.end(), {"--uboot-revision", c.uboot_revision});
  }
  if (c.key != Key::kNone) {
    std::string other_key;
    if (c.key == Key::kOther) MakeKey("other", &other_key);
    const std::string& board_key = c.key == Key::kSigner ? pub_key : other_key;
    board_.PublicKey(board_key);
    check.insert(check.end(), {"--pub-key", HostFile("pub_key", board_key)});
  }
  check.push_back("--");
  check.insert(check.end(), c.words.begin(), c.words.end());

  std::string command;
  for (const std::string& word : check) command += frame::ShellQuote(word) + " ";
  const std::string json_file = board_.Folder() + "/check.json";
  const int predicted = ExitStatus(HostCommand("(" + command + "> " + frame::ShellQuote(json_file) + ")"));
  const std::string json = ReadHost(json_file);

  // The board: the whole road from the installed tool (started under another name,
  // see the first-pass scenario of the pipeline tests).
  PrepareWrites();
  board_.Remove("/tmp/busybox");
  board_.Device("/dev/mtd1", kDeviceSize, 0x00);
  // No root file-system word on the command line: the boot loader goes through the
  // boot volume writer, whose stand-in writes the boot loader partition.
  board_.Program("nandwrite_mboot").Setting("mboot_device", "/dev/mtd1");
  board_.Package(kPackageDir, package);
  std::string words;
  for (const std::string& word : c.words) words += " " + frame::ShellQuote(word);
  board::RunResult run = board_.Shell("exec -a nvr-update /usr/bin/update -local /mnt/pkg" + words, c.typed);
  Show(run);

  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  EXPECT_EQ(predicted, run.status) << json;

  // Every predicted message is on the board's console, in the same order.
  const std::vector<std::string> messages = JsonStrings(json, "messages");
  EXPECT_FALSE(messages.empty()) << json;
  std::size_t at = 0;
  for (const std::string& message : messages) {
    const std::size_t found = run.out.find(message, at);
    ASSERT_NE(found, std::string::npos) << "not on the board's console after byte " << at << ": \"" << message << "\"\n"
                                        << run.out;
    at = found + message.size();
  }

  // The predicted writes are the board's erases, in order.
  std::vector<std::string> erased;
  for (const std::string& line : FlashToolLines()) {
    const std::string prefix = "/tmp/busybox flash_eraseall ";
    if (line.rfind(prefix, 0) == 0) erased.push_back(line.substr(prefix.size()));
  }
  EXPECT_EQ(erased, c.written) << run.out;
  EXPECT_EQ(WriteDevices(json), c.written) << json;
  if (!c.actions.empty()) {
    EXPECT_EQ(WriteActions(json), c.actions) << json;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RehearsalAgreement, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<RehearsalCase>& info) { return info.param.name; });

class RehearsalCheck : public BoardScenario {};

TEST_F(RehearsalCheck, ACheckOfAForcedBootLoaderWriteNamesItsRuleAndThePromptOfABootLoaderGroup) {
#ifdef PKGTOOL_BINARY
  PackageSpec spec;
  spec.inner = "TKSLV300R004B03";
  spec.pub = "B3218P76";
  spec.boot_loader = true;
  spec.update_tool = "#!/bin/sh\n";
  BuildPackage(spec);
  const std::string version = HostFile("version", "PUB:B3218P70\nINN:TKSLV300R004B02\n");
  const std::string out = board_.Folder() + "/out.txt";
  const std::string base = std::string(PKGTOOL_BINARY) + " check " + board_.Folder() +
                           "/Program.bin --board-type NVR-1 --uboot-revision V105 --version-file " + version;
  const std::string page = board_.Folder() + "/check.html";
  EXPECT_EQ(HostCommand("(" + base + " --html " + page + " > " + out + ")"), 0);
  EXPECT_THAT(ReadHost(out), HasSubstr("boot loader   /dev/mtd1"));
  EXPECT_THAT(ReadHost(out), HasSubstr("forced by boot loader rule 1"));
  // The page: the four component partitions of the profile, the planned writes on them.
  const std::string html = ReadHost(page);
  EXPECT_EQ(Count(html, "<rect class=\"partition\""), 4U) << html;
  EXPECT_EQ(Count(html, "<rect class=\"region planned\" data-device=\"/dev/mtd1\""), 1U) << html;
  EXPECT_EQ(Count(html, "<rect class=\"region planned\""), 3U) << html;
  EXPECT_THAT(html, HasSubstr("exit status 0: accepted"));
  EXPECT_EQ(HostCommand("(" + base + " -- u-boot -w > " + out + ")"), 0);
  EXPECT_THAT(ReadHost(out), HasSubstr("warning: it will be a risk to update u-boot!"));
  EXPECT_THAT(ReadHost(out), HasSubstr("after the boot loader prompt"));
#endif
}

}  // namespace
}  // namespace scenario
