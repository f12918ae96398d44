#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry/tool_table.h"
#include "entry/update_main.h"
#include "flash/flash_eraseall_tool.h"
#include "flash/flashcp_tool.h"
#include "frame/device_profile.h"
#include "frame/update_request.h"
#include "package/aes_decrypt_tool.h"
#include "platform/services.h"
#include "support/fake_platform.h"

namespace entry {
namespace {

// The expected text is split in three so that the slave lines can go between the file list and the
// options. Spacing is compared exactly, including the double spaces.
const char* const kUsageHead =
    "Update v2.01\n\n"
    "update software of device.\n\n"
    "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n"
    "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n"
    "PROTOCOL:\n"
    "        -tftp           load remote file with tftp protocol\n"
    "        -ftp            load remote file with  ftp protocol\n"
    "        -local          load file from local path\n"
    "        -mycloud        load file from cloud\n"
    "FILE:\n"
    "        all             update uImage, program and webctrl of device\n"
    "        uImage          update uImage  of device\n"
    "        program         update program of device\n"
    "        config          update config of device\n"
    "        u-boot          update u-boot  of device\n"
    "        activex         update activex and logo of device\n";
const char* const kSlaveLines =
    "        slaveuboot      update slave uboot of device\n"
    "        slavekernel     update slave kernel of device\n"
    "        slaveprogram    update slave program of device\n";
const char* const kUsageTail =
    "OPTION:\n"
    "        -username ftp username to be used\n"
    "        -password ftp password to be used\n"
    "        -reboot   reboot  device after update\n"
    "        -wait     not reboot device after update\n"
    "        -force    force update and ignore version\n"
    "        -path     path of files in tftp or ftp server\n"
    "        -help     print help\n";

std::string CapturedUsage() {
  ::testing::internal::CaptureStdout();
  frame::PrintUsage();
  return ::testing::internal::GetCapturedStdout();
}

// The words are taken by value because argv points into their writable buffers, which must live
// until UpdateMain returns.
int RunMain(std::vector<std::string> words, std::string* out) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  // argv ends with a null pointer as in a real main; the count passed on leaves it out.
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  int result = UpdateMain(static_cast<int>(words.size()), argv.data());
  *out = ::testing::internal::GetCapturedStdout();
  return result;
}

TEST(UsageTest, DefaultBoardHasNoSlaveLines) {
  ASSERT_EQ(frame::SelectDeviceProfile(9, 23), 0);
  EXPECT_EQ(CapturedUsage(), std::string(kUsageHead) + kUsageTail);
}

TEST(UsageTest, BoardWithSlaveComponentsShowsThem) {
  ASSERT_EQ(frame::SelectDeviceProfile(3, 23), 0);
  EXPECT_EQ(CapturedUsage(), std::string(kUsageHead) + kSlaveLines + kUsageTail);
  frame::SelectDeviceProfile();
}

// A handler comes back only for the full name. A different case, a shortened name, an empty name
// and null all give null.
TEST(DispatchTest, ToolNamesAreExactAndCaseSensitive) {
  EXPECT_EQ(FindTool("update"), &UpdateMain);
  EXPECT_EQ(FindTool("Update"), nullptr);
  EXPECT_EQ(FindTool("updat"), nullptr);
  EXPECT_EQ(FindTool(""), nullptr);
  EXPECT_EQ(FindTool(nullptr), nullptr);
}

TEST(DispatchTest, EachChildToolNameFindsItsTool) {
  const struct {
    const char* name;
    ToolHandler tool;
  } rows[] = {
      {"flashcp", &flash::FlashcpTool},
      {"flash_eraseall", &flash::FlashEraseallTool},
      {"aes_decrypt", &package::AesDecryptTool},
  };
  for (const auto& row : rows) EXPECT_EQ(FindTool(row.name), row.tool) << row.name;
}

// These invocations only print: the usage and information modes never open the
// log, relocate, or start a run.
TEST(DispatchTest, UsageModesAndTheirStatus) {
  // Removes stages that another test may have left; the modes below have to work without them.
  InstallUpdateStages(UpdateStages{});
  std::string out;
  std::string usage = std::string(kUsageHead) + kUsageTail;
  // Usage shown because arguments are missing ends with -1, while usage asked for with -h or -help
  // ends with 0. The text is the same.
  EXPECT_EQ(RunMain({"update"}, &out), -1);
  EXPECT_EQ(out, usage);
  EXPECT_EQ(RunMain({"update", "update"}, &out), -1);  // re-enters with one argument
  EXPECT_EQ(out, usage);
  EXPECT_EQ(RunMain({"update", "-h"}, &out), 0);
  EXPECT_EQ(out, usage);
  EXPECT_EQ(RunMain({"update", "update", "-help"}, &out), 0);
  EXPECT_EQ(out, usage);
}

struct ReportProbe {
  // Static, so the record survives from test to test and has to be cleared before use.
  static inline std::vector<uint16_t> modes;
  static void Report(uint16_t mode) { modes.push_back(mode); }
};

TEST(DispatchTest, InformationModesReachTheVersionReport) {
  UpdateStages stages;
  stages.print_version_report = ReportProbe::Report;
  InstallUpdateStages(stages);
  ReportProbe::modes.clear();
  std::string out;
  EXPECT_EQ(RunMain({"update", "-v"}, &out), 0);
  EXPECT_EQ(RunMain({"update", "-innerversion"}, &out), 0);
  EXPECT_EQ(RunMain({"update", "all", "-ver"}, &out), 0);
  // One entry per call in calling order: -v gives 20, -innerversion gives 0, and -ver gives 20
  // even after the word "all".
  EXPECT_EQ(ReportProbe::modes, (std::vector<uint16_t>{20, 0, 20}));
  InstallUpdateStages(UpdateStages{});
}

struct PositionalProbe {
  static inline std::string words;
  static inline uint16_t type;
  static int Run(frame::UpdateRequest* request, frame::ExtraWords* extra) {
    words = extra->text;
    type = request->UpdateType;
    return 7;
  }
};

TEST(DispatchTest, UnknownWordsAndDashedToolNamesTakeThePositionalPath) {
  testing_support::FakeProcesses processes;  // no update runs beside it
  platform::ScopedProcesses scoped(&processes);
  testing_support::FakeFileSystem files;
  platform::ScopedFileSystem scoped_files(&files);
  UpdateStages stages;
  stages.positional_path = PositionalProbe::Run;
  InstallUpdateStages(stages);
  std::string out;
  EXPECT_EQ(RunMain({"update", "-local", "/mnt", "all", "-fix"}, &out), 7);
  EXPECT_EQ(PositionalProbe::words, "-fix ");
  EXPECT_EQ(PositionalProbe::type, 0xc3);
  EXPECT_EQ(RunMain({"update", "-flashcp", "x"}, &out), 7);
  EXPECT_EQ(PositionalProbe::words, "-flashcp x ");
  EXPECT_EQ(RunMain({"update", "Update", "-local", "/mnt"}, &out), 7);
  EXPECT_EQ(PositionalProbe::words, "Update ");
  InstallUpdateStages(UpdateStages{});
}

TEST(DispatchTest, ThePositionalPathIsRefusedBesideARunningUpdate) {
  // It would fetch, extract and relaunch over the running update's package and
  // tool: the second run is refused before the positional path starts.
  testing_support::FakeProcesses processes;
  platform::ScopedProcesses scoped(&processes);
  testing_support::FakeFileSystem files;
  platform::ScopedFileSystem scoped_files(&files);
  processes.pipe_lines["cat /tmp/psResult"] = "812 640\n";
  PositionalProbe::words.clear();
  UpdateStages stages;
  stages.positional_path = PositionalProbe::Run;
  InstallUpdateStages(stages);
  std::string out;
  EXPECT_EQ(RunMain({"/opt/bin/update", "-tftp", "10.0.0.2", "all", "-fix"}, &out), -1);
  EXPECT_EQ(out, "Update is running, please wait.\n");
  EXPECT_EQ(PositionalProbe::words, "");
  EXPECT_EQ(processes.shell_commands.front(), "pidof 'update' > /tmp/psResult");
  InstallUpdateStages(UpdateStages{});
}

}  // namespace
}  // namespace entry
