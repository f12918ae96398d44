#include "pipeline/update_pipeline.h"

#include "pipeline/board_actions.h"
#include "pipeline/install_plan.h"

namespace pipeline {

void UPDATE_LoadUpdate(frame::UpdateRequest* request) {
  BoardActions actions;
  RunUpdatePass(request, actions);
}

}  // namespace pipeline
