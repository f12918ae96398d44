#pragma once
// Fixture base of unit tests whose code runs commands or sleeps: the recording
// fakes of the processes and the clock, installed for the test.

#include <gtest/gtest.h>

#include "support/fake_platform.h"

namespace testing_support {

class FakePlatformTest : public ::testing::Test {
 protected:
  FakeProcesses processes_;
  FakeClock clock_;
  platform::ScopedProcesses scoped_processes_{&processes_};
  platform::ScopedClock scoped_clock_{&clock_};
};

}  // namespace testing_support
