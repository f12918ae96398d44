// The update tool's command line: ParseUpdateRequest on any argument vector, the
// encoders that turn the request back into words, the package names, the remote
// address check, and the shell commands built from the request's values (tftp,
// ftp, the relaunch of the package's tool). Every value must reach the shell as
// exactly one word, and the ftp password must not show in the masked line.
//
// Input: the words after "update", separated by zero bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acquisition/transfers.h"
#include "frame/shell_quote.h"
#include "frame/update_request.h"
#include "frame/update_types.h"
#include "fuzz_support.h"
#include "package/package_layout.h"
#include "pipeline/relocation.h"
#include "platform/services.h"
#include "support/fake_platform.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::Setup();
  return 0;
}

namespace {

constexpr std::size_t kMaxWords = 24;

void RequireWords(const std::string& command, const std::vector<std::string>& expected) {
  std::optional<std::vector<std::string>> words = fuzzing::ShellWords(command);
  if (!words || *words != expected) std::abort();
}

// Strips the fixed redirection that ends the transfer lines.
std::string WithoutLogRedirect(const std::string& line) {
  static const std::string suffix = " 2>>/var/log/update.log";
  if (line.size() < suffix.size() || line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
    std::abort();
  }
  return line.substr(0, line.size() - suffix.size());
}

void CheckTransferLines(const frame::UpdateRequest& request, const std::string& remote) {
  const std::string tftp = acquisition::TftpCommandLine(request.RemoteAddr, remote.c_str());
  RequireWords(WithoutLogRedirect(tftp), {"mkdir", "-p", "/tmp", ";", "tftp", "-g", "-r", remote, "-l",
                                          "/tmp/Program.bin", request.RemoteAddr, "-b", "8192"});
  const std::string ftp =
      acquisition::FtpCommandLine(request.RemoteAddr, request.UserName, request.Password, remote.c_str(), false);
  RequireWords(WithoutLogRedirect(ftp), {"mkdir", "-p", "/tmp", ";", "ftpget", "-u", request.UserName, "-p",
                                         request.Password, "--", request.RemoteAddr, "/tmp/Program.bin", remote});
  // The line that messages show is the same line with the mask in place of the
  // quoted password.
  const std::string masked =
      acquisition::FtpCommandLine(request.RemoteAddr, request.UserName, request.Password, remote.c_str(), true);
  const std::string before = "mkdir -p /tmp; ftpget -u " + frame::ShellQuote(request.UserName) + " -p ";
  const std::string quoted_password = frame::ShellQuote(request.Password);
  if (ftp.compare(0, before.size() + quoted_password.size(), before + quoted_password) != 0) std::abort();
  if (masked != before + "******" + ftp.substr(before.size() + quoted_password.size())) std::abort();
}

void CheckRelaunch(const frame::UpdateRequest& request, const std::string& relaunch_words) {
  testing_support::FakeProcesses processes;
  platform::ScopedProcesses scoped(&processes);
  const int result = pipeline::LaunchUpdateTool(request.LocalPath, relaunch_words);
  if (processes.shell_commands.empty()) {
    if (result == 0) std::abort();  // refused commands are failures
    return;
  }
  if (processes.shell_commands.size() != 1) std::abort();
  std::vector<std::string> expected = {"chmod",        "+x",     "/tmp/busybox", ";",
                                       "/tmp/busybox", "update", "-local",       request.LocalPath};
  for (const std::string& word : fuzzing::WhiteSpaceWords(relaunch_words)) expected.push_back(word);
  expected.emplace_back("-loop");
  RequireWords(processes.shell_commands.front(), expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words = fuzzing::SplitWords(data, size);
  if (words.size() > kMaxWords) return -1;
  words.insert(words.begin(), "update");
  fuzzing::ArgVector args(words);

  frame::UpdateRequest request;
  frame::ExtraWords extra;
  const int parsed = frame::ParseUpdateRequest(args.argc(), args.argv(), &request, &extra);
  if (parsed != 0 && parsed != -1) std::abort();
  fuzzing::RequireTerminated(request.RemoteAddr);
  fuzzing::RequireTerminated(request.UserName);
  fuzzing::RequireTerminated(request.Password);
  fuzzing::RequireTerminated(request.LocalPath);
  fuzzing::RequireTerminated(request.CloudUrl);
  fuzzing::RequireTerminated(extra.text);

  std::string relaunch;
  frame::BuildRelaunchWords(request, extra, &relaunch);
  std::string tail;
  frame::AppendTypeWord(request.UpdateType, 0, &tail);
  frame::AppendForceReboot(request.ForceFlag, request.RebootFlag, &tail);

  const frame::PackageNames names = frame::MakePackageNames(request);
  if (names.remote.size() > 511 || names.local.size() > 511) std::abort();
  char directory[512];
  package::PackageDirOf(names.local.c_str(), directory);
  fuzzing::RequireTerminated(directory);

  {
    testing_support::FakeProcesses processes;
    platform::ScopedProcesses scoped(&processes);
    pipeline::ValidateRemote(request);
    if (!processes.shell_commands.empty() || !processes.argv_commands.empty()) std::abort();
  }
  CheckTransferLines(request, names.remote);
  CheckRelaunch(request, relaunch);
  return 0;
}
