// The executable: four tools chosen by the first argument.

#include "frame/update_main.h"

int main(int argc, char* argv[]) {
  frame::UpdateStages stages;
  frame::InstallUpdateStages(stages);
  return frame::UpdateMain(argc, argv);
}
