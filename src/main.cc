// The executable: four tools chosen by the first argument.

#include "flash/board_facts.h"
#include "frame/update_main.h"
#include "versions/version_file.h"

int main(int argc, char* argv[]) {
  frame::UpdateStages stages;
  stages.print_version_report = versions::PrintVersionReport;
  stages.unlock_nor = flash::UnlockNorFlash;
  frame::InstallUpdateStages(stages);
  return frame::UpdateMain(argc, argv);
}
