#pragma once
// The messages of the package checks: the console line of a failed scan.

#include "package/integrity.h"

namespace package {

// Prints the console message of a failed scan (none for a finished one).
void ReportScanFailure(PackageScan::Status status);

}  // namespace package
