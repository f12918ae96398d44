// pkgtool check and report: the rehearsal of an update run on a simulated board, and its page.

#include <algorithm>
#include <string>

#include "build_config.h"
#include "check_command.h"
#include "cli_commands.h"
#include "facts/board_facts.h"
#include "package_warnings.h"
#include "profile_roles.h"

namespace pkgtool {

namespace {

// Plain function pointers shared by the whole process; InstallRehearsalCommands must fill them
// before RunPkgtool reaches either command.
CheckRunner check_runner = nullptr;
ReportRunner report_runner = nullptr;

}  // namespace

int CheckCommand(const ParsedArgs& args, FILE* out) {
  // Parse sets before_dashes only when it meets "--", hence the cap by the number of words. For
  // "check p.bin -- all -force" the positional words are p.bin, all and -force and before_dashes
  // is 1, so the request gets the words all and -force.
  const std::size_t before = std::min(args.before_dashes, args.positional.size());
  if (before != 1) throw UsageError("give exactly one package file, and the update words after --");
  CheckRequest request;
  request.package = args.positional[0];
  request.words.assign(args.positional.begin() + 1, args.positional.end());
  ApplyThreads(args);
  request.facts.profile_id = args.Has("--profile") ? ProfileOf(args) : build_config::kProfileId;
  // A profile's boards have their own layout; --layout names another.
  request.facts.layout_id = args.Has("--layout")    ? LayoutOf(args)
                            : args.Has("--profile") ? LayoutOfProfile(request.facts.profile_id)
                                                    : build_config::kLayoutId;
  // A profile for which LayoutOfProfile gives 0 falls back to the build's layout.
  if (request.facts.layout_id == 0) request.facts.layout_id = build_config::kLayoutId;
  for (const char* option : {"--board-type", "--uboot-revision"}) {
    const std::string value = args.Get(option);
    // If kBoardFactSize were 32, 30 characters would pass and 31 would be refused.
    if (value.find_first_of("\n\r") != std::string::npos || value.size() >= facts::kBoardFactSize - 1) {
      throw UsageError(std::string(option) + " takes one line of at most " + std::to_string(facts::kBoardFactSize - 2) +
                       " characters");
    }
  }
  request.facts.board_type = OptionalText(args, "--board-type");
  request.facts.uboot_revision = OptionalText(args, "--uboot-revision");
  request.facts.version_file = OptionalText(args, "--version-file");
  // A version file that was named but cannot be read is bad input, unlike a board that has none.
  if (request.facts.version_file && !ReadableFile(*request.facts.version_file)) {
    throw UsageError("cannot read the version file " + *request.facts.version_file);
  }
  request.facts.public_key = OptionalText(args, "--pub-key");
  request.json = args.Has("--json");
  request.html_path = args.Get("--html");
  if (check_runner == nullptr) throw UsageError("this build has no rehearsal");
  std::string error;
  const int status = check_runner(request, out, &error);
  // Negative means the check could not run and ends as status 2; the board's own codes, up to 255,
  // are not negative and are returned unchanged.
  if (status < 0) throw UsageError(error);
  PackageDraft draft;
  // The warnings follow the verdict on the error stream, so JSON on `out` stays unmixed. They do
  // not change the status, and a package that DraftOfPackage cannot turn into a draft gets none.
  if (DraftOfPackage(request.package, request.facts.profile_id, request.facts.layout_id, &draft, &error)) {
    draft.version_file = request.facts.version_file;
    for (const std::string& warning : PackageWarnings(draft)) {
      std::fprintf(args.err, "pkgtool check: warning: %s\n", warning.c_str());
    }
  }
  return status;
}

int ReportCommand(const ParsedArgs& args, FILE* out) {
  if (args.positional.size() != 1) throw UsageError("give exactly one report folder");
  if (report_runner == nullptr) throw UsageError("this build has no rehearsal");
  std::string error;
  if (report_runner(args.positional[0], out, &error) != 0) throw UsageError(error);
  return kExitOk;
}

void InstallRehearsalCommands(CheckRunner check, ReportRunner report) {
  check_runner = check;
  report_runner = report;
}

}  // namespace pkgtool
