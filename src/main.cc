// The executable: four tools chosen by the first argument.

#include "entry/update_main.h"
#include "facts/board_facts.h"
#include "pipeline/debug_loader.h"
#include "pipeline/relocation.h"
#include "pipeline/update_pipeline.h"
#include "pipeline/update_records.h"
#include "versions/version_file.h"
#ifdef UPDATE_STATIC_BUILD
#include "platform/name_services.h"
#endif

int main(int argc, char* argv[]) {
#ifdef UPDATE_STATIC_BUILD
  platform::ConfineHostLookupsToBuiltInServices();
#endif
  entry::UpdateStages stages;
  stages.worker = pipeline::UPDATE_LoadUpdate;
  stages.print_version_report = [](uint16_t info_mode) { versions::PrintVersionReport(info_mode); };
  stages.relocate_self = pipeline::RelocateSelf;
  stages.positional_path = pipeline::RelocateUpdate;
  stages.validate_remote = pipeline::ValidateRemote;
  stages.unlock_nor = facts::UnlockNorFlash;
  stages.debug_loader = pipeline::DebugLoadComponent;
  stages.report_summary = pipeline::ReportUpdateSummary;
  entry::InstallUpdateStages(stages);
  return entry::UpdateMain(argc, argv);
}
