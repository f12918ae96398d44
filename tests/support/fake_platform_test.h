#pragma once
// Fixture base of unit tests whose code runs commands or sleeps: the recording
// fakes of the processes, the file system and the clock, installed for the test, and the simulated
// flash that the flash programs run by the fake processes write (and the flash
// writer reads back).

#include <gtest/gtest.h>

#include "support/fake_flash.h"
#include "support/fake_platform.h"

namespace testing_support {

class FakePlatformTest : public ::testing::Test {
 protected:
  FakeProcesses processes_;
  FakeFileSystem files_;
  FakeClock clock_;
  platform::ScopedProcesses scoped_processes_{&processes_};
  platform::ScopedFileSystem scoped_files_{&files_};
  platform::ScopedClock scoped_clock_{&clock_};
  FakeFlash flash_;
  platform::ScopedFlashDevices scoped_flash_{&flash_};
  bool flash_attached_ = (flash_.Attach(processes_), true);
};

}  // namespace testing_support
