// The board build of the update tool is one static executable: it needs nothing
// of the board's root but the kernel. On the tier-1 board it runs under
// qemu-arm-static, started explicitly (binfmt_misc need not be set up for ARM),
// for the transfers: an HTTPS download trusting the CA the build names, and a
// URL whose host name only the board's "/etc/hosts" knows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/host_util.h"
#include "frame/shell_quote.h"

namespace board {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A program of this machine's output (standard error dropped), or nullopt when it fails.
std::optional<std::string> HostOutput(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  return ::pclose(pipe) == 0 ? std::optional<std::string>(text) : std::nullopt;
}

TEST(ArmStaticBuild, HasNoDynamicSectionAndNeedsNoLibrary) {
  const std::optional<std::string> dynamic = HostOutput("readelf -d " + frame::ShellQuote(UpdateBinary()));
  ASSERT_TRUE(dynamic.has_value()) << "readelf -d " << UpdateBinary();
  EXPECT_THAT(*dynamic, Not(HasSubstr("(NEEDED)")));
  EXPECT_THAT(*dynamic, HasSubstr("There is no dynamic section in this file."));
  const std::optional<std::string> program_headers = HostOutput("readelf -lW " + frame::ShellQuote(UpdateBinary()));
  ASSERT_TRUE(program_headers.has_value());
  EXPECT_THAT(*program_headers, Not(HasSubstr("INTERP")));
  EXPECT_THAT(*program_headers, HasSubstr("Elf file type is EXEC"));
}

constexpr const char* kTool = "/tmp/memupdate";  // where the relocated copy runs: no second relocation
constexpr const char* kQemu = "/usr/bin/qemu-arm-static";
constexpr const char* kFetched = "/tmp/Program.bin";

// A check-only run of a cloud URL ("-mycloud URL all -check") by the ARM build on
// the tier-1 board.
class ArmStaticTransfer : public ::testing::Test {
 protected:
  static std::string QemuPath() {
    const char* qemu = std::getenv("QEMU_ARM");
    return qemu != nullptr ? qemu : "/usr/bin/qemu-arm-static";
  }

  void SetUp() override {
    const std::string host_qemu = QemuPath();
    const std::optional<std::string> emulator = ReadHostFile(host_qemu);
    if (!emulator) GTEST_SKIP() << "no " << host_qemu << " (package qemu-user-static)";
    Prepare(board_);
  }

  // A board with the emulator, the board build at its path, the board type NVR-9
  // and a version older than Package()'s.
  static void Prepare(Board& board) {
    board.WriteFile(kQemu, ReadHostFile(QemuPath()).value_or(""), 0755);
    board.WriteFile(kTool, ReadHostFile(UpdateBinary()).value_or(""), 0755);
    board.Fact("board_type", "NVR-9\n");
    board.VersionFile("PUB:B3229P30\nINN:TKSLV300R006B20\nBUILD:2024-12-31 10:00:00\n");
  }

  // A package for board NVR-9, newer than the board's version.
  std::string Package() {
    const std::string dir = board_.Folder() + "/pkg";
    std::string err;
    EXPECT_EQ(HostCommand("mkdir -p " + frame::ShellQuote(dir)), 0);
    std::FILE* f = std::fopen((dir + "/uImage").c_str(), "wb");
    const std::string kernel = RandomBytes(300 * 1024 + 5, 31);
    std::fwrite(kernel.data(), 1, kernel.size(), f);
    std::fclose(f);
    const std::string command = frame::ShellQuote(PKGTOOL_PATH) + " build -o " +
                                frame::ShellQuote(dir + "/Program.bin") +
                                " --inner-version TKSLV300R006B21 --pub-version B3229P31 --board NVR-9 --kernel " +
                                frame::ShellQuote(dir + "/uImage") + " >/dev/null";
    EXPECT_EQ(HostCommand(command), 0) << command;
    return ReadHostFile(dir + "/Program.bin").value_or("");
  }

  RunResult Check(const std::string& url) { return board_.Run({kQemu, kTool, "-mycloud", url, "all", "-check"}); }

  Board board_;
};

// HTTPS URLs name the server by a host name of the board's "/etc/hosts" that the
// test certificates carry (the cases of IP addresses follow).
constexpr const char* kHttpsUrl = "https://localhost/fw/Program.bin";

TEST_F(ArmStaticTransfer, AnHttpsDownloadTrustsTheBuildsCaBundle) {
  const std::string package = Package();
  board_.TrustTestCa();
  board_.WriteFile("/etc/hosts", "127.0.0.1\tlocalhost\n");
  board_.Http().Serve("fw/Program.bin", package).Https("test");
  RunResult run = Check(kHttpsUrl);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(board_.ReadFile(kFetched) == package);
  const std::vector<HttpRequest> requests = board_.HttpRequests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].scheme, "https");
}

TEST_F(ArmStaticTransfer, AnHttpsServerOfAnotherCaIsRefused) {
  board_.TrustTestCa();
  board_.WriteFile("/etc/hosts", "127.0.0.1\tlocalhost\n");
  board_.Http().Serve("fw/Program.bin", Package()).Https("other");
  RunResult run = Check(kHttpsUrl);
  EXPECT_NE(run.status, 0) << run.out;
  EXPECT_FALSE(board_.Exists(kFetched));
}

// A server named by an IP address: taken when its certificate holds that address
// (mbed TLS itself matches DNS names only; the tool adds the address check), refused
// when it holds other addresses only.
TEST_F(ArmStaticTransfer, AnHttpsServerNamedByAnAddressNeedsThatAddressInItsCertificate) {
  const std::string package = Package();
  const struct {
    const char* url;
    bool fetched;
  } cases[] = {{"https://127.0.0.1/fw/Program.bin", true},
               {"https://127.0.0.2/fw/Program.bin", true},
               {"https://127.0.0.3/fw/Program.bin", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Board board;
    Prepare(board);
    board.TrustTestCa();
    board.Http().Serve("fw/Program.bin", package).Https("test");
    RunResult run = board.Run({kQemu, kTool, "-mycloud", c.url, "all", "-check"});
    if (c.fetched) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_TRUE(board.ReadFile(kFetched) == package);
      EXPECT_EQ(board.HttpRequests().size(), 1U);
    } else {
      EXPECT_NE(run.status, 0) << run.out;
      EXPECT_THAT(run.out, HasSubstr("Fail to call curl_easy_perform, err:60"));  // CURLE_PEER_FAILED_VERIFICATION
      EXPECT_FALSE(board.Exists(kFetched));
      EXPECT_TRUE(board.HttpRequests().empty());
    }
  }
}

// The build speaks TLS 1.2 (and 1.3 where its library has it) and nothing older:
// a server that offers only TLS 1.0 and 1.1 is refused before any request.
TEST_F(ArmStaticTransfer, HttpsSpeaksTls12OrNewerOnly) {
  const std::string package = Package();
  const struct {
    const char* lowest;
    const char* highest;
    bool fetched;
  } cases[] = {{"1.2", "1.2", true}, {"1.2", "1.3", true}, {"1.0", "1.1", false}, {"1.1", "1.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lowest) + " to " + c.highest);
    Board board;
    Prepare(board);
    board.TrustTestCa();
    board.WriteFile("/etc/hosts", "127.0.0.1\tlocalhost\n");
    board.Http().Serve("fw/Program.bin", package).Https("test").TlsVersions(c.lowest, c.highest);
    RunResult run = board.Run({kQemu, kTool, "-mycloud", kHttpsUrl, "all", "-check"});
    const std::vector<HttpRequest> requests = board.HttpRequests();
    if (c.fetched) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_TRUE(board.ReadFile(kFetched) == package);
      ASSERT_EQ(requests.size(), 1U);
      EXPECT_THAT(requests[0].tls, ::testing::AnyOf("TLSv1.2", "TLSv1.3"));
      if (std::string(c.highest) == "1.2") {
        EXPECT_EQ(requests[0].tls, "TLSv1.2");
      }
    } else {
      EXPECT_NE(run.status, 0) << run.out;
      EXPECT_THAT(run.out, HasSubstr("Fail to call curl_easy_perform, err:35"));  // CURLE_SSL_CONNECT_ERROR
      EXPECT_FALSE(board.Exists(kFetched));
      EXPECT_TRUE(requests.empty());
    }
  }
}

// The static C library resolves names from the board's files itself: the name is
// in the board's "/etc/hosts" and nowhere else, and the board's name services
// name modules besides files and DNS, which the static build does not load.
TEST_F(ArmStaticTransfer, AHostNameFromTheBoardsHostsFileIsResolved) {
  const std::string package = Package();
  board_.WriteFile("/etc/hosts", "127.0.0.1\tlocalhost firmware.recorder-cloud.test\n");
  board_.WriteFile("/etc/nsswitch.conf",
                   "passwd: files\nhosts: files mdns4_minimal [NOTFOUND=return] dns myhostname\n");
  board_.Http().Serve("fw/Program.bin", package);
  RunResult run = Check("http://firmware.recorder-cloud.test/fw/Program.bin");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(board_.ReadFile(kFetched) == package);
  ASSERT_EQ(board_.HttpRequests().size(), 1U);

  // A name the board's files do not know is a failed transfer.
  board_.Remove(kFetched);
  RunResult unknown = Check("http://unknown.recorder-cloud.test/fw/Program.bin");
  EXPECT_NE(unknown.status, 0) << unknown.out;
  EXPECT_FALSE(board_.Exists(kFetched));
  EXPECT_EQ(board_.HttpRequests().size(), 1U);
}

}  // namespace
}  // namespace board
