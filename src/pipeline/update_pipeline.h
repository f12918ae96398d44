#pragma once
// One update or check run, in the worker thread.

#include "frame/result_code.h"
#include "frame/update_request.h"

namespace pipeline {

// Runs the whole pipeline for the request; every outcome is published through the
// run state (progress 100, the completion flag, or a failure code).
void UPDATE_LoadUpdate(frame::UpdateRequest* request);

}  // namespace pipeline
