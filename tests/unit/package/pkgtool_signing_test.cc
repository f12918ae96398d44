// Signing the way release teams do: keys with a passphrase from a file or an
// environment variable, keys that stay on a PKCS #11 token (SoftHSM2 here), and
// what verify says when it was given no key. A refused signing says why and
// changes nothing.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "frame/shell_quote.h"
#include "package_test_support.h"
#include "pkgtool/key_access.h"
#include "pkgtool/keys.h"
#include "pkgtool/package_builder.h"
#include "pkgtool/package_check.h"
#include "support/softhsm_token.h"

extern char** environ;

namespace {

using package_test::Bytes;
using package_test::TempDir;
using ::testing::HasSubstr;

constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The package tool as a CI job starts it: in a session of its own (no controlling
// terminal), standard input empty, `env` added to this process's environment.
CliRun RunWithoutTerminal(const TempDir& dir, const std::vector<std::string>& words,
                          const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv_text = {PKGTOOL_PATH};
  argv_text.insert(argv_text.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    env_text.emplace_back(*e);
    // Under AddressSanitizer: full stacks for LeakSanitizer, whose suppression of
    // the PKCS #11 engine's own leak (fuzz/lsan.supp) needs the engine's callers.
    if (env_text.back().rfind("ASAN_OPTIONS=", 0) == 0) env_text.back() += ":fast_unwind_on_malloc=0";
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string out_path = dir.File("cli.out");
  const std::string err_path = dir.File("cli.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  CliRun run;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  run.out = package_test::ReadText(out_path);
  run.err = package_test::ReadText(err_path);
  return run;
}

// The last line of a tool's standard error: its own message (a PKCS #11 engine
// may print lines of its own before it).
std::string LastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const std::size_t start = trimmed.rfind('\n');
  return start == std::string::npos ? trimmed : trimmed.substr(start + 1);
}

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A terminal stand-in: answers every question with `answer`, counts the questions.
class FakePrompt : public pkgtool::SecretPrompt {
 public:
  explicit FakePrompt(bool can_ask, std::string answer = "") : can_ask_(can_ask), answer_(std::move(answer)) {}
  bool CanAsk() const override { return can_ask_; }
  bool Ask(const std::string& question, std::string* answer) override {
    questions.push_back(question);
    *answer = answer_;
    return true;
  }
  std::vector<std::string> questions;

 private:
  bool can_ask_;
  std::string answer_;
};

// Where a secret comes from and what becomes of it.
TEST(KeyAccessTest, TheSecretComesFromTheNamedSourceOrTheTerminalOnly) {
  TempDir dir;
  std::ofstream(dir.File("two-lines")) << "first\r\nsecond\n";
  std::ofstream(dir.File("empty")) << "\nsecond\n";
  ::setenv("PKGTOOL_TEST_SET", "from-env", 1);
  ::setenv("PKGTOOL_TEST_EMPTY", "", 1);
  ::unsetenv("PKGTOOL_TEST_UNSET");
  FakePrompt terminal(true, "typed");
  FakePrompt no_terminal(false, "never");
  const struct {
    const char* name;
    std::string passin;
    FakePrompt* prompt;
    std::string secret;  // empty: refused with `error`
    std::string error;
    std::size_t questions;
  } cases[] = {
      {"first line of a file", "file:" + dir.File("two-lines"), &no_terminal, "first", "", 0},
      {"a named variable", "env:PKGTOOL_TEST_SET", &terminal, "from-env", "", 0},
      {"the terminal when nothing is named", "", &terminal, "typed", "", 1},
      {"a missing file", "file:" + dir.File("missing"), &terminal, "", "cannot read the file", 0},
      {"a file with an empty first line", "file:" + dir.File("empty"), &terminal, "", "has an empty first line", 0},
      {"a variable not set", "env:PKGTOOL_TEST_UNSET", &terminal, "", "PKGTOOL_TEST_UNSET", 0},
      {"an empty variable", "env:PKGTOOL_TEST_EMPTY", &terminal, "", "is empty", 0},
      {"no source and no terminal", "", &no_terminal, "", "there is no terminal to ask on", 0},
      {"no source and no prompt at all", "", nullptr, "", "there is no terminal to ask on", 0},
      {"a secret on the command line", "pass:hunter2", &terminal, "", "not pass:", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    terminal.questions.clear();
    pkgtool::KeyAccess access{c.passin, c.prompt};
    pkgtool::Secret secret;
    std::string error;
    const bool read = pkgtool::ReadSecret(access, "the passphrase of the key k.pem", &secret, &error);
    EXPECT_EQ(read, !c.secret.empty()) << error;
    if (read) {
      EXPECT_EQ(secret.text(), c.secret);
    } else {
      EXPECT_THAT(error, HasSubstr(c.error));
      if (c.passin.rfind("pass:", 0) != 0) {
        EXPECT_THAT(error, HasSubstr("k.pem"));
      }
    }
    EXPECT_EQ(terminal.questions.size(), c.questions);
  }
  EXPECT_TRUE(no_terminal.questions.empty());
  ::unsetenv("PKGTOOL_TEST_SET");
  ::unsetenv("PKGTOOL_TEST_EMPTY");
}

class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_ = &package_test::KeyOfBits(2048);
    // The same key encrypted as OpenSSL writes it by default (PKCS #8) and in the
    // older form with the cipher in the PEM headers.
    std::ofstream(dir_.File("pass")) << kPassphrase << "\n";
    ASSERT_TRUE(Shell("openssl pkey -in " + plain_->pem_path + " -aes256 -passout file:" + dir_.File("pass") +
                      " -out " + encrypted_));
    ASSERT_TRUE(Shell("openssl rsa -in " + plain_->pem_path +
                      " -aes128 -traditional -passout file:" + dir_.File("pass") + " -out " + traditional_));
    ASSERT_THAT(package_test::ReadText(traditional_), HasSubstr("Proc-Type: 4,ENCRYPTED"));
    sample_ = package_test::BuildSample(dir_, 3000, 300000, 500);
    // The signature block the plain key makes: PKCS #1 v1.5 signatures are the same
    // bytes for the same key and package, whatever holds the key.
    std::string error;
    const std::string reference = dir_.File("reference.bin");
    std::filesystem::copy_file(sample_.path, reference);
    ASSERT_TRUE(pkgtool::SignPackageFile(reference, plain_->pem_path, &error)) << error;
    signed_block_ = package_test::DigSigBlockOf(reference);
    ASSERT_NE(signed_block_, Bytes(package::kDigSigSize, 0));
  }

  void ExpectSignedByTheKey(const std::string& path) {
    EXPECT_EQ(package_test::DigSigBlockOf(path), signed_block_) << path;
    pkgtool::PackageReport report;
    std::string error;
    ASSERT_TRUE(pkgtool::InspectPackage(path, 9, plain_->board_key_path, &report, &error)) << error;
    EXPECT_EQ(report.signature.state, pkgtool::SignatureState::kValid) << report.signature.detail;
  }

  static constexpr char kPassphrase[] = "correct horse";
  TempDir dir_;
  const package_test::TestKey* plain_ = nullptr;
  std::string encrypted_ = dir_.File("encrypted.pem");
  std::string traditional_ = dir_.File("traditional.pem");
  package_test::SamplePackage sample_;
  Bytes signed_block_;
};

// An encrypted key signs as its plain form does, its passphrase from a file or a
// variable; the key is opened once for a build, so the terminal is asked once.
TEST_F(SigningTest, AnEncryptedKeySignsWithItsPassphraseFromAFileOrAVariable) {
  for (const std::string& key : {encrypted_, traditional_}) {
    SCOPED_TRACE(key);
    for (const std::vector<std::string>& passin : {std::vector<std::string>{"--passin", "file:" + dir_.File("pass")},
                                                   std::vector<std::string>{"--passin=env:RELEASE_KEY_PASSPHRASE"}}) {
      std::filesystem::copy_file(sample_.path, dir_.File("p.bin"), std::filesystem::copy_options::overwrite_existing);
      std::vector<std::string> words = {"sign", "--key", key};
      words.insert(words.end(), passin.begin(), passin.end());
      words.push_back(dir_.File("p.bin"));
      const CliRun run = RunWithoutTerminal(dir_, words, {{"RELEASE_KEY_PASSPHRASE", kPassphrase}});
      ASSERT_EQ(run.status, 0) << run.err;
      ExpectSignedByTheKey(dir_.File("p.bin"));
    }
    const CliRun pubkey = RunWithoutTerminal(dir_, {"pubkey", "--key", key, "--passin", "file:" + dir_.File("pass")});
    EXPECT_EQ(pubkey.out, package_test::ReadText(plain_->board_key_path)) << pubkey.err;
  }

  FakePrompt terminal(true, kPassphrase);
  pkgtool::BuildOptions options;
  options.sign_key_path = encrypted_;
  options.sign_access.prompt = &terminal;
  std::string error;
  ASSERT_TRUE(pkgtool::BuildPackage(sample_.spec, dir_.File("built.bin"), options, &error)) << error;
  ExpectSignedByTheKey(dir_.File("built.bin"));
  ASSERT_EQ(terminal.questions.size(), 1U);
  EXPECT_EQ(terminal.questions[0], "Enter the passphrase of the key " + encrypted_ + ": ");
}

// On a real terminal (a pseudo-terminal of script(1)) the passphrase is asked for
// once, and the answer opens the key, for sign and for build --sign alike.
TEST_F(SigningTest, OnATerminalThePassphraseIsAskedForOnce) {
  std::filesystem::copy_file(sample_.path, dir_.File("p.bin"));
  const std::string build = std::string(PKGTOOL_PATH) + " build -o " + dir_.File("built.bin") +
                            " --inner-version TKSLV300R006B13 --pub-version V1.2.3 --board NVR-A --kernel " +
                            dir_.File("uImage") + " --sign " + encrypted_;
  for (const std::string& command :
       {std::string(PKGTOOL_PATH) + " sign --key " + encrypted_ + " " + dir_.File("p.bin"), build}) {
    SCOPED_TRACE(command);
    const std::string shown = dir_.File("terminal.out");
    const int status = std::system(("printf '%s\\n' " + frame::ShellQuote(kPassphrase) + " | timeout 30 script -qec " +
                                    frame::ShellQuote(command) + " /dev/null >" + shown + " 2>&1")
                                       .c_str());
    const std::string text = package_test::ReadText(shown);
    EXPECT_EQ(status, 0) << text;
    std::size_t questions = 0;
    for (std::size_t at = text.find("Enter the passphrase of the key"); at != std::string::npos;
         at = text.find("Enter the passphrase of the key", at + 1)) {
      ++questions;
    }
    EXPECT_EQ(questions, 1U) << text;
  }
  ExpectSignedByTheKey(dir_.File("p.bin"));
  pkgtool::PackageReport report;
  std::string error;
  ASSERT_TRUE(pkgtool::InspectPackage(dir_.File("built.bin"), 9, plain_->board_key_path, &report, &error)) << error;
  EXPECT_EQ(report.signature.state, pkgtool::SignatureState::kValid) << report.signature.detail;
}

// verify without --key: a signed package is not "accepted" as if its signature had
// been checked.
TEST_F(SigningTest, VerifyWithoutAKeySaysTheSignatureWasNotChecked) {
  const std::string signed_path = dir_.File("reference.bin");
  const struct {
    std::string package;
    std::vector<std::string> key;
    std::string verdict;
  } cases[] = {
      {signed_path, {}, "package accepted on its CRC alone: the signature was NOT checked (give --key)\n"},
      {sample_.path, {}, "package accepted on its CRC alone (unsigned)\n"},
      {signed_path,
       {"--key", plain_->board_key_path},
       "signature: valid, format 2 (signed SHA-256 equals that of the package's piece list)\npackage accepted\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"verify"};
    words.insert(words.end(), c.key.begin(), c.key.end());
    words.push_back(c.package);
    const CliRun run = RunWithoutTerminal(dir_, words);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.size() >= c.verdict.size() && run.out.substr(run.out.size() - c.verdict.size()) == c.verdict)
        << run.out;
  }
}

// The message to sign, built here from its definition: "PKGSIG-2", the length as
// 64-bit little endian, the SHA-256 value of each 262144-byte piece with the
// signature block read as zeros.
Bytes ReferenceMessage(Bytes file) {
  std::fill(file.begin() + package::kDigSigOffset, file.begin() + package::kDigSigOffset + package::kDigSigSize, 0);
  Bytes message = {'P', 'K', 'G', 'S', 'I', 'G', '-', '2'};
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<uint8_t>(static_cast<uint64_t>(file.size()) >> (8 * i)));
  for (std::size_t at = 0; at < file.size(); at += 262144) {
    unsigned char h[SHA256_DIGEST_LENGTH];
    SHA256(file.data() + at, std::min<std::size_t>(262144, file.size() - at), h);
    message.insert(message.end(), h, h + sizeof h);
  }
  return message;
}

// Detached signing: the message written (whatever the signature block held), signed
// by openssl dgst -sha256 -sign, attached, and accepted by the board's check.
TEST_F(SigningTest, AnOpensslSignatureOfTheMessageIsAttachedAndVerifies) {
  const std::string package = dir_.File("reference.bin");  // signed: its block is not zero
  const Bytes expected = ReferenceMessage(package_test::ReadBytes(package));
  ASSERT_EQ(expected.size(), 16U + 2 * 32);  // two pieces, the last one short
  CliRun run = RunWithoutTerminal(dir_, {"message", "-o", dir_.File("m.bin"), package});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(package_test::ReadBytes(dir_.File("m.bin")), expected);
  run = RunWithoutTerminal(dir_, {"message", "-o", "-", package});
  EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), expected);

  ASSERT_TRUE(
      Shell("openssl dgst -sha256 -sign " + plain_->pem_path + " -out " + dir_.File("sig") + " " + dir_.File("m.bin")));
  const Bytes signature = package_test::ReadBytes(dir_.File("sig"));
  ASSERT_EQ(signature.size(), 256U);
  for (const std::string& key : {plain_->board_key_path, plain_->public_pem_path}) {
    run = RunWithoutTerminal(dir_, {"attach", "--key", key, "--signature", dir_.File("sig"), package});
    ASSERT_EQ(run.status, 0) << run.err;
    Bytes block = signature;
    block.resize(package::kDigSigSize, 0);
    EXPECT_EQ(package_test::DigSigBlockOf(package), block);
    run = RunWithoutTerminal(dir_, {"verify", "--key", plain_->board_key_path, package});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr("signature: valid"));
  }
}

// A key on a SoftHSM2 token, reached through OpenSSL's PKCS #11 engine with the
// token's PIN from --passin: the package is signed as with the key's PEM form.
class TokenSigningTest : public SigningTest {
 protected:
  void SetUp() override {
    SigningTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(token_.ready()) << "cannot make a SoftHSM2 token (softhsm2-util; scripts/install-deps.sh installs it)";
    ASSERT_TRUE(token_.ImportKey(plain_->pem_path, "package-key", "01"));
    std::ofstream(dir_.File("pin")) << token_.pin() << "\n";
  }
  TempDir token_dir_;
  testing_support::SoftHsmToken token_{token_dir_.path(), "release", "4711"};
};

TEST_F(TokenSigningTest, AKeyOnTheTokenSignsAsItsPemFormDoes) {
  const std::string uri = token_.Uri("package-key");
  const std::string with_module = uri + "?module-path=" + kSoftHsmModule;
  // Through p11-kit's proxy (the engine's default module) and the module named in the URI.
  for (const std::string& key : {uri, with_module, std::string("pkcs11:token=release;id=%01")}) {
    SCOPED_TRACE(key);
    std::filesystem::copy_file(sample_.path, dir_.File("p.bin"), std::filesystem::copy_options::overwrite_existing);
    const CliRun run = RunWithoutTerminal(dir_, {"sign", "--key", key, "--passin", "env:TOKEN_PIN", dir_.File("p.bin")},
                                          {{"TOKEN_PIN", token_.pin()}});
    ASSERT_EQ(run.status, 0) << run.err;
    ExpectSignedByTheKey(dir_.File("p.bin"));
  }
  CliRun run = RunWithoutTerminal(dir_, {"pubkey", "--key", uri, "--passin", "file:" + dir_.File("pin")});
  EXPECT_EQ(run.out, package_test::ReadText(plain_->board_key_path)) << run.err;

  // A build signs with the token too.
  run = RunWithoutTerminal(dir_, {"build", "-o", dir_.File("built.bin"), "--inner-version", "TKSLV300R006B13",
                                  "--pub-version", "V1.2.3", "--board", "NVR-A", "--kernel", dir_.File("uImage"),
                                  "--sign", uri, "--passin", "file:" + dir_.File("pin")});
  ASSERT_EQ(run.status, 0) << run.err;
  pkgtool::PackageReport report;
  std::string error;
  ASSERT_TRUE(pkgtool::InspectPackage(dir_.File("built.bin"), 9, plain_->public_pem_path, &report, &error)) << error;
  EXPECT_EQ(report.signature.state, pkgtool::SignatureState::kValid) << report.signature.detail;
}

// Every way a signing key cannot be opened and every signature made elsewhere that
// is not the package's: status 2, the reason on the last line, the package
// unchanged, and a build with such a key leaves no package.
TEST_F(TokenSigningTest, ARefusedKeyOrSignatureSaysWhyAndWritesNothing) {
  std::ofstream(dir_.File("wrong")) << "not the passphrase\n";
  const std::string uri = token_.Uri("package-key");
  const std::string pin_file = "file:" + dir_.File("pin");
  // Signatures made elsewhere: by another key, with SHA-1, cut short, and over the
  // message of the package before one byte of it changed.
  const std::string message = dir_.File("message.bin");
  ASSERT_EQ(RunWithoutTerminal(dir_, {"message", "-o", message, sample_.path}).status, 0);
  const auto openssl_sign = [&](const std::string& options, const std::string& key, const std::string& of,
                                const std::string& out) {
    ASSERT_TRUE(Shell("openssl dgst " + options + " -sign " + key + " -out " + dir_.File(out) + " " + of)) << out;
  };
  openssl_sign("-sha256", package_test::KeyOfBits(2048, 1).pem_path, message, "other-key.sig");
  openssl_sign("-sha1", plain_->pem_path, message, "sha1.sig");
  openssl_sign("-sha256", plain_->pem_path, message, "good.sig");
  Bytes good = package_test::ReadBytes(dir_.File("good.sig"));
  package_test::WriteBytes(dir_.File("short.sig"), Bytes(good.begin(), good.end() - 1));
  std::filesystem::copy_file(sample_.path, dir_.File("changed.bin"));
  package_test::PatchByte(dir_.File("changed.bin"), 4000, 1);  // table padding: outside the CRC, inside M
  ASSERT_EQ(RunWithoutTerminal(dir_, {"message", "-o", dir_.File("changed.msg"), dir_.File("changed.bin")}).status, 0);
  openssl_sign("-sha256", plain_->pem_path, dir_.File("changed.msg"), "changed.sig");
  const auto attach = [&](const std::string& signature, const std::string& key) {
    return std::vector<std::string>{"attach", "--key", key, "--signature", dir_.File(signature)};
  };
  const std::string not_its_signature = "is not the SHA-256 signature of the message of " + sample_.path;

  const struct {
    const char* name;
    std::vector<std::string> words;  // before the package; "sign" rows are tried as "build --sign" too
    std::string error;
  } cases[] = {
      {"wrong passphrase",
       {"sign", "--key", encrypted_, "--passin", "file:" + dir_.File("wrong")},
       "the passphrase is wrong"},
      {"wrong passphrase, older form",
       {"sign", "--key", traditional_, "--passin", "file:" + dir_.File("wrong")},
       "the passphrase is wrong"},
      {"missing variable",
       {"sign", "--key", encrypted_, "--passin", "env:PKGTOOL_TEST_NO_SUCH_VARIABLE"},
       "the environment variable PKGTOOL_TEST_NO_SUCH_VARIABLE that --passin names for the passphrase of the key " +
           encrypted_ + " is not set"},
      {"no terminal",
       {"sign", "--key", encrypted_},
       "the passphrase of the key " + encrypted_ + " is needed and there is no terminal"},
      {"passphrase in argv",
       {"sign", "--key", encrypted_, "--passin", "pass:" + std::string(kPassphrase)},
       "not pass:"},
      {"wrong PIN",
       {"sign", "--key", uri, "--passin", "env:WRONG_PIN"},
       "the token refused the PIN or holds no such key"},
      {"PIN, no terminal",
       {"sign", "--key", uri},
       "the PIN of the token of " + uri + " is needed and there is no terminal"},
      {"no such object", {"sign", "--key", token_.Uri("other-key"), "--passin", pin_file}, "holds no such key"},
      {"no such token",
       {"sign", "--key", "pkcs11:token=elsewhere;object=package-key", "--passin", pin_file},
       "no such key"},
      {"bad URI attribute",
       {"sign", "--key", "pkcs11:token=release;label=package-key", "--passin", pin_file},
       "\"label=package-key\" is not a PKCS #11 URI attribute"},
      {"URI naming no key", {"sign", "--key", "pkcs11:token=release", "--passin", pin_file}, "the URI names no key"},
      {"PIN in the URI", {"sign", "--key", uri + "?pin-value=4711"}, "not with pin-value"},
      {"missing module",
       {"sign", "--key", uri + "?module-path=" + dir_.File("missing.so"), "--passin", pin_file},
       "cannot read the PKCS #11 module"},
      {"detached: another key's signature", attach("other-key.sig", plain_->board_key_path), not_its_signature},
      {"detached: SHA-1 signature", attach("sha1.sig", plain_->public_pem_path), not_its_signature},
      {"detached: signature of the package before a change", attach("changed.sig", plain_->public_pem_path),
       not_its_signature},
      {"detached: signature cut short", attach("short.sig", plain_->public_pem_path),
       "has 255 bytes; a signature of the key " + plain_->public_pem_path + " has 256"},
      {"detached: key of another size", attach("good.sig", package_test::KeyOfBits(4096).board_key_path),
       "has 256 bytes; a signature of the key " + package_test::KeyOfBits(4096).board_key_path + " has 512"},
      {"detached: no signature file", attach("missing.sig", plain_->public_pem_path), "cannot read the signature file"},
      {"detached: a token instead of a key file", attach("good.sig", uri), "names a key on a token"},
  };
  const Bytes before = package_test::ReadBytes(sample_.path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = c.words;
    words.push_back(sample_.path);
    CliRun run = RunWithoutTerminal(dir_, words, {{"WRONG_PIN", "1234"}});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(LastLine(run.err).rfind("pkgtool " + c.words[0] + ": ", 0), 0U) << run.err;
    EXPECT_THAT(LastLine(run.err), HasSubstr(c.error));
    EXPECT_EQ(package_test::ReadBytes(sample_.path), before);
    if (c.words[0] != "sign") continue;

    std::vector<std::string> build = {"build", "-o", dir_.File("refused.bin"), "--kernel", dir_.File("uImage"),
                                      "--sign"};
    build.insert(build.end(), c.words.begin() + 2, c.words.end());
    run = RunWithoutTerminal(dir_, build, {{"WRONG_PIN", "1234"}});
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(LastLine(run.err), HasSubstr(c.error));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("refused.bin")));
  }
  // The good one attaches.
  EXPECT_EQ(RunWithoutTerminal(
                dir_, {"attach", "--key", plain_->board_key_path, "--signature", dir_.File("good.sig"), sample_.path})
                .status,
            0);
}

}  // namespace
