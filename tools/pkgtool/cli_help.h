#pragma once
// The help texts of pkgtool and of each of its commands.

#include <string>

namespace pkgtool {

extern const char kMainHelp[];
extern const char kBuildHelp[];
extern const char kSignHelp[];
extern const char kPubkeyHelp[];
extern const char kMessageHelp[];
extern const char kAttachHelp[];
extern const char kInspectHelp[];
extern const char kVerifyHelp[];
extern const char kCheckHelp[];
extern const char kReportHelp[];
// check --help with the component words of the board's request parser.
const std::string& CheckHelp();

}  // namespace pkgtool
