/*
 * Turns the words of the command line into the run of one command and its exit status. RunPkgtool
 * finds the command by name in a table built on first use, answers a request for help, has Parse
 * check the words against that command's options and calls its function with the result. A
 * UsageError thrown there becomes a message on `err` and status 2. The command decrypt stands
 * outside the table and gets the raw words. CommandHelps reads the same table, so what is made
 * from it follows the options Parse accepts.
 */
#include "cli.h"

#include <cstring>
#include <string>
#include <vector>

#include "build_config.h"
#include "cli_commands.h"
#include "cli_help.h"
#include "cli_options.h"
#include "encrypt_command.h"

namespace pkgtool {
namespace {

// The name and the help are borrowed pointers, so the texts behind them must outlive the table.
struct Command {
  const char* name;
  const char* help;
  std::vector<OptionSpec> options;
  int (*run)(const ParsedArgs&, FILE*);
};

// Built on the first call and not at program start, where the order of initialisation between
// source files is not fixed. An option is given as its name, whether it takes a value and whether
// it may be repeated: --board has true, true and --verbose false, false.
const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"build",
       kBuildHelp,
       {{"-o", true, false},
        {"--inner-version", true, false},
        {"--aux-text", true, false},
        {"--pub-version", true, false},
        {"--key-text", true, false},
        {"--marker", true, false},
        {"--board", true, true},
        {"--boot-loader", true, false},
        {"--config", true, false},
        {"--kernel", true, false},
        {"--program", true, false},
        {"--update-tool", true, false},
        {"--custom", true, false},
        {"--entry", true, true},
        {"--name", true, true},
        {"--flash-offset", true, true},
        {"--profile", true, false},
        {"--layout", true, false},
        {"--count", true, false},
        {"--sign", true, false},
        {"--verbose", false, false},
        {"--encrypt", false, false},
        {"--arch", true, false},
        {"--passin", true, false},
        {"--version-file", true, false},
        {"--sign-format", true, false}},
       BuildCommand},
      {"sign",
       kSignHelp,
       {{"--key", true, false}, {"--passin", true, false}, {"--format", true, false}, {"--verbose", false, false}},
       SignCommand},
      {"message", kMessageHelp, {{"-o", true, false}, {"--verbose", false, false}}, MessageCommand},
      {"attach",
       kAttachHelp,
       {{"--key", true, false}, {"--signature", true, false}, {"--verbose", false, false}},
       AttachCommand},
      {"pubkey", kPubkeyHelp, {{"--key", true, false}, {"--passin", true, false}, {"-o", true, false}}, PubkeyCommand},
      {"inspect",
       kInspectHelp,
       {{"--key", true, false},
        {"--profile", true, false},
        {"--json", false, false},
        {"--threads", true, false},
        {"--verbose", false, false}},
       InspectCommand},
      {"verify",
       kVerifyHelp,
       {{"--key", true, false}, {"--json", false, false}, {"--threads", true, false}, {"--verbose", false, false}},
       VerifyCommand},
      {"check",
       CheckHelp().c_str(),
       {{"--board-type", true, false},
        {"--version-file", true, false},
        {"--uboot-revision", true, false},
        {"--pub-key", true, false},
        {"--profile", true, false},
        {"--layout", true, false},
        {"--json", false, false},
        {"--html", true, false},
        {"--threads", true, false},
        {"--verbose", false, false}},
       CheckCommand},
      {"report", kReportHelp, {}, ReportCommand},
  };
  return kCommands;
}

}  // namespace

std::string VersionLine() {
  return std::string("pkgtool ") + build_config::kProjectVersion + " (the board's update tool " +
         build_config::kToolVersion + ", profile " + std::to_string(build_config::kProfileId) + ", layout " +
         std::to_string(build_config::kLayoutId) + ")";
}

const char* MainHelp() {
  return kMainHelp;
}

std::vector<CommandHelp> CommandHelps() {
  std::vector<CommandHelp> helps;
  for (const Command& command : Commands()) {
    CommandHelp help{command.name, command.help, {}};
    for (const OptionSpec& option : command.options) help.options.push_back(option.name);
    helps.push_back(help);
  }
  // With no row in the table, decrypt has its options listed by hand; they must be kept equal to
  // those RunDecryptCommand takes.
  helps.push_back({"decrypt", kDecryptHelp, {"--tool", "--key-file", "--profile", "--verbose"}});
  return helps;
}

int RunPkgtool(int argc, char** argv, FILE* out, FILE* err) {
  // A missing command is bad input, so the text goes to `err` with status 2; help that was asked
  // for goes to `out` with status 0.
  if (argc < 2) {
    std::fputs(kMainHelp, err);
    return kExitBadInput;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    std::fputs(kMainHelp, out);
    return kExitOk;
  }
  if (name == "--version") {
    std::fprintf(out, "%s\n", VersionLine().c_str());
    return kExitOk;
  }
  // This call is outside the try block below, so a UsageError from it would not become a message
  // here.
  if (name == "decrypt") return RunDecryptCommand(argc, argv, out, err);
  for (const Command& command : Commands()) {
    if (name != command.name) continue;
    // Help is looked for in all the remaining words before Parse sees them, so "check --bogus
    // --help" prints the help and not an error.
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
        std::fputs(command.help, out);
        return kExitOk;
      }
    }
    ParsedArgs args;
    args.err = err;
    std::string error;
    if (!Parse(command.options, argc, argv, 2, &args, &error)) {
      std::fprintf(err, "pkgtool %s: %s (see pkgtool %s --help)\n", command.name, error.c_str(), command.name);
      return kExitBadInput;
    }
    // Only UsageError is caught; another exception leaves RunPkgtool. The command's status is
    // returned as it is, which lets check end with a code such as 249.
    try {
      return command.run(args, out);
    } catch (const UsageError& e) {
      std::fprintf(err, "pkgtool %s: %s\n", command.name, e.message().c_str());
      return kExitBadInput;
    }
  }
  std::fprintf(err, "pkgtool: unknown command \"%s\" (see pkgtool --help)\n", name.c_str());
  return kExitBadInput;
}

}  // namespace pkgtool
