#pragma once
// Fixture of the transfer and package head tests: fake processes and clock, the
// update log opened in a scratch directory, and the console captured.

#include "support/captured_run.h"

namespace acquisition_test {

using RunCapture = testing_support::CapturedRunTest;

}  // namespace acquisition_test
