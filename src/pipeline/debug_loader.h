#pragma once
// Service mode: fetch one raw component image and write it to its partition,
// without a package, on the main thread.

#include <string>

#include "frame/update_request.h"

namespace pipeline {

// 0 when the image was written; -1 when the type is not supported, the fetch
// failed or the image file is missing; otherwise the writer's result.
int DebugLoadComponent(frame::UpdateRequest* request);

// The file's size from its status, -1 when it cannot be read.
int FileSize(const char* path);

}  // namespace pipeline
