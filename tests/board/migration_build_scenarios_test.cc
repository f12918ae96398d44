// The migration build of the update tool (UPDATE_ACCEPT_FOLD_SIGNATURE=ON, built
// beside this one by cmake/storage_builds.cmake) on a keyed board, against the
// default build: the second pass of a transition package, as that package's own
// tool runs it ("-local DIR all -w -loop"), writing kernel and program.
//
// The migration build installs a genuine fold-signed package and logs each use of
// the forgeable format; it installs a format-2 package without that line; a fold
// signature that does not belong to the package's bytes is refused with 244 and
// nothing written. The default build refuses the genuine fold package. A forgery of
// the fold made without the key (fold_forge's chosen pieces) is installed by the
// migration build: that is the exposure of the migration window, and the reason
// the migration build is never a board's installed tool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "board/scenario_support.h"
#include "package/package_layout.h"

namespace {

using scenario::Count;
using scenario::kPackageDir;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kForgeableAccepted =
    "warning: package signed in the old fold format, which can be forged: accepted by this build for the migration "
    "only\n";
constexpr const char* kForgeableRefused = "package signed in the old fold format, which can be forged: refused\n";
constexpr const char* kDigestEqual = "Head DigSig is equal to DigSigResult!\n";
constexpr const char* kDigestDiffers = "Head DigSig is not equal to DigSigResult!\n";
constexpr const char* kSignatureFailed = "update check digital signature failed.\n";

enum class Build { kMigration, kDefault };
enum class Offered {
  kFoldGenuine,        // signed in the fold with the board's key
  kFormat2,            // signed in format 2 with the board's key
  kFoldOfAnother,      // the fold signature block of another genuine package
  kFoldOtherKey,       // signed in the fold with a key other than the board's
  kFoldChosenForgery,  // the attacker's package, the genuine block and chosen pieces
};

struct MigrationCase {
  const char* name;
  Build build;
  Offered offered;
  int status;             // of the second pass
  const char* log_line;   // in the update log
  const char* refusal;    // on the console when refused
  bool forgeable_logged;  // the migration build's warning, once per verification
};
void PrintTo(const MigrationCase& c, std::ostream* out) {
  *out << c.name;
}

class MigrationBuildScenario : public scenario::BoardScenario, public ::testing::WithParamInterface<MigrationCase> {
 protected:
  void SetUp() override {
#if !defined(MIGRATION_BINARY) || !defined(FOLD_FORGE)
    GTEST_SKIP() << "built without the migration build (UPDATE_MIGRATION_BUILD=OFF)";
#endif
    scenario::BoardScenario::SetUp();
    if (IsSkipped()) return;
    PrepareWrites();
  }

  // The package of the case, and in *kernel and *program the images it carries.
  std::string Offer(Offered offered, std::string* kernel, std::string* program) {
    const std::string board_key = MakeKey("release", &board_pub_);
    *kernel = kernel_;
    *program = program_;
    scenario::PackageSpec spec;
    spec.sign_key = board_key;
    spec.extra_args = {"--sign-format", "fold"};
    switch (offered) {
      case Offered::kFoldGenuine:
        return BuildPackage(spec);
      case Offered::kFormat2:
        spec.extra_args.clear();
        return BuildPackage(spec);
      case Offered::kFoldOfAnother: {
        const std::string genuine = BuildPackage(spec);
        program_ = board::RandomBytes(program_.size(), 7);
        std::string other = BuildPackage(spec);
        program_ = *program;
        other.replace(package::kDigSigOffset, package::kDigSigSize, genuine, package::kDigSigOffset,
                      package::kDigSigSize);
        return other;
      }
      case Offered::kFoldOtherKey: {
        std::string other_pub;
        spec.sign_key = MakeKey("other", &other_pub);
        return BuildPackage(spec);
      }
      case Offered::kFoldChosenForgery: {
        const std::string signed_path = HostFile("signed.bin", BuildPackage(spec));
        // The attacker's own package, unsigned, with a program of their own.
        program_ = board::RandomBytes(program_.size(), 9);
        *program = program_;
        spec.sign_key.clear();
        spec.extra_args.clear();
        const std::string own_path = HostFile("own.bin", BuildPackage(spec));
        const std::string forged_path = board_.Folder() + "/forged.bin";
#ifdef FOLD_FORGE
        const std::string command = frame::ShellQuote(FOLD_FORGE) + " chosen " + frame::ShellQuote(signed_path) + " " +
                                    frame::ShellQuote(own_path) + " " + frame::ShellQuote(forged_path);
        EXPECT_EQ(scenario::HostCommand(command), 0) << command;
#endif
        return scenario::ReadHost(forged_path);
      }
    }
    return {};
  }

  std::string board_pub_;
};

TEST_P(MigrationBuildScenario, TheSecondPassWritesOnlyWhatItsFoldRuleAccepts) {
  const MigrationCase& c = GetParam();
  std::string kernel;
  std::string program;
  const std::string package = Offer(c.offered, &kernel, &program);
  ASSERT_GT(package.size(), package::kDataOffset);
#ifdef MIGRATION_BINARY
  if (c.build == Build::kMigration) board_.InstallProgram(scenario::kTool, MIGRATION_BINARY);
#endif
  board_.Package(kPackageDir, package).PublicKey(board_pub_);

  const board::RunResult run = Local({"all", "-w", "-loop"});
  Show(run);
  const std::string log = board_.UpdateLog();
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  EXPECT_THAT(log, HasSubstr(c.log_line));
  if (c.status == 0) {
    EXPECT_THAT(run.out, HasSubstr("update all success!\n"));
    EXPECT_EQ(board_.ReadFile("/dev/mtd4"), Written(kernel));
    EXPECT_EQ(board_.ReadFile("/dev/mtd5"), Written(program));
  } else {
    ExpectFailedRun(run);
    EXPECT_THAT(run.out, HasSubstr(c.refusal));
    EXPECT_EQ(board_.ReadFile("/dev/mtd4"), Untouched());
    EXPECT_EQ(board_.ReadFile("/dev/mtd5"), Untouched());
    EXPECT_THAT(board_.Calls("flash_eraseall"), ::testing::IsEmpty());
    EXPECT_THAT(board_.Calls("nandwrite"), ::testing::IsEmpty());
  }
  EXPECT_EQ(board_.ReadFile("/dev/mtd3"), Untouched());
  // Every verification that took the fold says so in the log, and only those.
  const std::size_t verified = Count(log, kDigestEqual) + Count(log, kDigestDiffers);
  if (c.forgeable_logged) {
    EXPECT_GE(verified, 1U) << log;
    EXPECT_EQ(Count(log, kForgeableAccepted), verified) << log;
  } else {
    EXPECT_THAT(log, Not(HasSubstr(kForgeableAccepted)));
  }
  if (c.build == Build::kDefault) {
    EXPECT_THAT(log, Not(HasSubstr("accepted by this build")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packages, MigrationBuildScenario,
    ::testing::Values(MigrationCase{"MigrationInstallsAGenuineFoldPackage", Build::kMigration, Offered::kFoldGenuine, 0,
                                    kDigestEqual, "", true},
                      MigrationCase{"MigrationInstallsAFormat2Package", Build::kMigration, Offered::kFormat2, 0,
                                    kDigestEqual, "", false},
                      MigrationCase{"MigrationRefusesTheFoldOfAnotherPackage", Build::kMigration,
                                    Offered::kFoldOfAnother, 244, kDigestDiffers, kSignatureFailed, true},
                      // As in the default build, a signature of another key fails already when the
                      // head step opens it (-1).
                      MigrationCase{"MigrationRefusesAFoldOfAnotherKey", Build::kMigration, Offered::kFoldOtherKey, 255,
                                    "Decrypt sha256 data failed!\n", "Failed to get Image head.\n", false},
                      MigrationCase{"DefaultRefusesAGenuineFoldPackage", Build::kDefault, Offered::kFoldGenuine, 244,
                                    kForgeableRefused, kSignatureFailed, false},
                      // The documented risk of the migration window: no key was needed.
                      MigrationCase{"MigrationInstallsAForgeryOfChosenPieces", Build::kMigration,
                                    Offered::kFoldChosenForgery, 0, kDigestEqual, "", true}),
    [](const ::testing::TestParamInfo<MigrationCase>& info) { return info.param.name; });

}  // namespace
