#pragma once
// One update or check run, in the worker thread.

#include "frame/update_request.h"

namespace pipeline {

// Runs the whole pipeline for the request; every outcome is published through the
// run state (progress 100, the completion flag, or a failure code).
void UPDATE_LoadUpdate(frame::UpdateRequest* request);

// Pipeline failure codes.
inline constexpr int kPipelineTableUnreadable = -1;
inline constexpr int kPipelineNoMemory = -2;
inline constexpr int kPipelinePrepareFailed = -5;
inline constexpr int kPipelineCrcFailed = -9;
inline constexpr int kPipelineSignatureFailed = -12;

}  // namespace pipeline
