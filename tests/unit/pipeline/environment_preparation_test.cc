#include "pipeline/environment_preparation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/run_state.h"
#include "support/fake_platform_test.h"

namespace pipeline {
namespace {

constexpr const char* kLoaderPipe = "ls -l /lib | grep 'ld-' | grep -v '>' | awk '{print $7}'";

// The commands that copy the tools (before the library steps) and mount them (after).
const std::vector<std::string> kToolCopies = {
    "mkdir -p /var/cmdtmp >> /var/log/update.log 2>&1",
    "cp -rf /bin/busybox /var/cmdtmp/ >> /var/log/update.log 2>&1",
    "cp -rf /usr/sbin/ /var/cmdtmp/ >> /var/log/update.log 2>&1",
    "cp -rf /usr/bin/mmcwrite /var/cmdtmp/ >> /var/log/update.log 2>&1",
    "rm -rf /var/runtime/*.ko >> /var/log/update.log 2>&1",
    "rm -rf /var/runtime/*.sh >> /var/log/update.log 2>&1",
};
const std::vector<std::string> kToolMounts = {
    "mount --bind /var/cmdtmp/busybox /bin/busybox >> /var/log/update.log 2>&1",
    "mount /var/cmdtmp/sbin /usr/sbin >> /var/log/update.log 2>&1",
};

std::vector<std::string> Joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const std::vector<std::string>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class EnvironmentTest : public testing_support::FakePlatformTest {};

TEST_F(EnvironmentTest, StopServicesUsesThePlainCommandCallAndPauses) {
  frame::TheRunState().environment_prepared = 0;
  StopServices();
  EXPECT_EQ(processes_.system_calls,
            (std::vector<std::string>{"mt boardagent set smart stop",
                                      "killall daemon core;pg_ctl stop -D /var/fs_disk/database -m fast",
                                      "killall postgres"}));
  EXPECT_EQ(clock_.sleeps, (std::vector<unsigned>{3000, 1000}));
  EXPECT_EQ(frame::TheRunState().environment_prepared, 1);
  EXPECT_TRUE(processes_.shell_commands.empty());  // nothing goes through the logged runner
}

TEST_F(EnvironmentTest, PrepareRunsTheTenCommandsWithTheLoaderName) {
  processes_.pipe_lines[kLoaderPipe] = "ld-2.31.so\n";
  EXPECT_EQ(PrepareEnvironment(), 0);
  const std::vector<std::string> expected = Joined({
      {std::string("pipe:") + kLoaderPipe},
      kToolCopies,
      {"cp /lib/libcrypt.* /var/cmdtmp >> /var/log/update.log 2>&1;cp /lib/libc-* /var/cmdtmp >> "
       "/var/log/update.log 2>&1;cp /lib/'ld-2.31.so' /var/cmdtmp >> /var/log/update.log 2>&1",
       "mount --bind /var/cmdtmp/libc-* /lib/libc-*;mount --bind /var/cmdtmp/libcrypt.* /lib/libcrypt.*;mount "
       "--bind /var/cmdtmp/'ld-2.31.so' /lib/'ld-2.31.so'"},
      kToolMounts,
  });
  EXPECT_EQ(processes_.shell_commands, expected);
  EXPECT_EQ(clock_.sleeps, (std::vector<unsigned>{1000}));
}

TEST_F(EnvironmentTest, TheLoaderNameLosesItsLastCharacterWhateverItIs) {
  processes_.pipe_lines[kLoaderPipe] = "ld-linux.so.3";  // no line end: the 3 goes
  EXPECT_EQ(PrepareEnvironment(), 0);
  EXPECT_NE(processes_.shell_commands[7].find("cp /lib/'ld-linux.so.' /var/cmdtmp"), std::string::npos);
}

// A root of static programs only, without /lib: the tools are copied and mounted,
// the library steps left out, and no loader name is asked for.
TEST_F(EnvironmentTest, ARootWithoutLibFolderPreparesTheToolsAlone) {
  files_.missing_paths = {"/lib"};
  EXPECT_EQ(PrepareEnvironment(), 0);
  EXPECT_EQ(processes_.shell_commands, Joined({kToolCopies, kToolMounts}));
  EXPECT_EQ(clock_.sleeps, (std::vector<unsigned>{1000}));
}

TEST_F(EnvironmentTest, NoLoaderNameFailsBeforeAnyCommand) {
  EXPECT_EQ(PrepareEnvironment(), -1);  // the pipe gives no line
  // A first matching line that holds only its line end (the listing's column is
  // empty), and one of a single character without a line end: nothing is left of
  // the name once its last character is dropped.
  for (const char* line : {"\n", "x"}) {
    processes_.pipe_lines[kLoaderPipe] = line;
    EXPECT_EQ(PrepareEnvironment(), -1) << line;
  }
  EXPECT_EQ(processes_.shell_commands.size(), 3u);  // only the three pipes
}

TEST_F(EnvironmentTest, ModelFilesAreCopiedToTheDataDisk) {
  processes_.shell_exit["cp /usr/bin/RatioB* /var/fs_disk/model/"] = {1};
  EXPECT_EQ(CopyModelFiles(), 1);
  EXPECT_EQ(processes_.shell_commands,
            (std::vector<std::string>{"mkdir /var/fs_disk/model", "cp /usr/bin/RatioB* /var/fs_disk/model/"}));
  EXPECT_EQ(clock_.sleeps, (std::vector<unsigned>{1}));
}

}  // namespace
}  // namespace pipeline
