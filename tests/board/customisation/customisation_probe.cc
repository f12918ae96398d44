// Test-only probe for the simulated board: runs the customisation steps of package
// application on their own, with the board's real shell, unzip and stand-ins.
//
//   customisation_probe custom ARCHIVE   UPDATE_LoadCustom on ARCHIVE (unpacked into /tmp)
//   customisation_probe language         ApplyLanguageSettings
//
// Both write to the board's update log "/var/runtime/log/update.log" and print
// "probe result: N" last; the exit status is 0 when N is 0 and 1 otherwise.

#include <cstdio>
#include <cstring>

#include "customisation/custom_loader.h"
#include "customisation/language_settings.h"
#include "frame/log.h"

int main(int argc, char** argv) {
  int result = 0;
  if (argc == 3 && std::strcmp(argv[1], "custom") == 0) {
    frame::OpenUpdateLog(false);
    result = customisation::UPDATE_LoadCustom(argv[2]);
  } else if (argc == 2 && std::strcmp(argv[1], "language") == 0) {
    frame::OpenUpdateLog(false);
    result = customisation::ApplyLanguageSettings();
  } else {
    std::fprintf(stderr, "usage: customisation_probe custom ARCHIVE | language\n");
    return 2;
  }
  frame::CloseUpdateLog();
  std::printf("probe result: %d\n", result);
  return result == 0 ? 0 : 1;
}
