// Packages signed the way release teams sign them, checked by the board's own
// "update -local DIR all -check" on a board with "/.pub_key": a key that stays on a
// PKCS #11 token (SoftHSM2, through the package tool's engine), and a detached
// signature made by `openssl dgst -sha256 -sign` over the message the package tool
// writes, attached afterwards. A package signed by a key other than the board's is
// refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "board/scenario_support.h"
#include "support/softhsm_token.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

enum class Way { kToken, kDetached };
enum class Signer { kBoardsKey, kOtherKey };

struct SigningCase {
  const char* name;
  Way way;
  Signer signer;
  int code;             // of the board's check
  const char* refusal;  // on the console when refused
};
void PrintTo(const SigningCase& c, std::ostream* out) {
  *out << c.name;
}

class ReleaseSigningScenario : public scenario::BoardScenario, public ::testing::WithParamInterface<SigningCase> {
 protected:
  std::string Pkgtool(const std::string& words) {
#ifdef PKGTOOL_BINARY
    return std::string(PKGTOOL_BINARY) + " " + words;
#else
    return words;
#endif
  }
  std::string Quoted(const std::string& word) {
    return frame::ShellQuote(word);
  }
};

TEST_P(ReleaseSigningScenario, TheBoardsCheckAcceptsOnlyItsOwnKey) {
  const SigningCase& c = GetParam();
  std::string board_pub;
  std::string other_pub;
  const std::string board_key = MakeKey("release", &board_pub);
  const std::string other_key = MakeKey("other", &other_pub);
  const std::string signer = c.signer == Signer::kBoardsKey ? board_key : other_key;
  scenario::PackageSpec spec;
  BuildPackage(spec);
  const std::string package = board_.Folder() + "/Program.bin";

  testing_support::SoftHsmToken token(board_.Folder(), "release", "2468");
  if (c.way == Way::kToken) {
    ASSERT_TRUE(token.ready()) << "cannot make a SoftHSM2 token (softhsm2-util; scripts/install-deps.sh installs it)";
    ASSERT_TRUE(token.ImportKey(signer, "package-key", "01"));
    const std::string pin = HostFile("pin", token.pin() + "\n");
    ASSERT_EQ(scenario::HostCommand(Pkgtool("sign --key " + Quoted(token.Uri("package-key")) +
                                            " --passin file:" + Quoted(pin) + " " + Quoted(package))),
              0);
  } else {
    const std::string message = board_.Folder() + "/message.bin";
    const std::string signature = board_.Folder() + "/signature.bin";
    ASSERT_EQ(scenario::HostCommand(Pkgtool("message -o " + Quoted(message) + " " + Quoted(package))), 0);
    ASSERT_EQ(scenario::HostCommand("openssl dgst -sha256 -sign " + Quoted(signer) + " -out " + Quoted(signature) +
                                    " " + Quoted(message)),
              0);
    // The package tool attaches a signature only when it verifies with the key given.
    ASSERT_EQ(scenario::HostCommand(Pkgtool("attach --key " + Quoted(signer) + " --signature " + Quoted(signature) +
                                            " " + Quoted(package))),
              0);
  }

  board_.Package(scenario::kPackageDir, scenario::ReadHost(package)).PublicKey(board_pub);
  const board::RunResult run = Local({"all", "-check"});
  Show(run);
  EXPECT_EQ(run.Code(), c.code) << run.out << run.err;
  if (c.code == 0) {
    EXPECT_THAT(run.out, Not(HasSubstr("signature")));
    EXPECT_THAT(run.out, Not(HasSubstr("Decrypt sha256 data failed!")));
    EXPECT_THAT(board_.UpdateLog(), HasSubstr("Head DigSig is equal to DigSigResult!\n"));
  } else {
    EXPECT_THAT(run.out, HasSubstr(c.refusal));
  }
  EXPECT_FALSE(board_.ProgressFile());
}

INSTANTIATE_TEST_SUITE_P(Ways, ReleaseSigningScenario,
                         // A signature of another key fails already when the head step opens it.
                         ::testing::Values(SigningCase{"KeyOnAToken", Way::kToken, Signer::kBoardsKey, 0, ""},
                                           SigningCase{"OtherKeyOnAToken", Way::kToken, Signer::kOtherKey, -1,
                                                       "Decrypt sha256 data failed!\n"},
                                           SigningCase{"DetachedOpensslSignature", Way::kDetached, Signer::kBoardsKey,
                                                       0, ""},
                                           SigningCase{"DetachedSignatureOfAnotherKey", Way::kDetached,
                                                       Signer::kOtherKey, -1, "Decrypt sha256 data failed!\n"}),
                         [](const ::testing::TestParamInfo<SigningCase>& info) { return info.param.name; });

}  // namespace
