#pragma once
// The messages of the package checks: the failure of a scan.

#include "frame/status.h"
#include "package/integrity.h"

namespace package {

// The failure of a scan that stopped (success for a finished one): its code and its
// words, which are console only. A scan that could not open the file has no words.
frame::Status ScanFailure(PackageScan::ScanState state);

}  // namespace package
