// The boot environment operations as a program, for the scenarios on the VM board
// (real MTD devices "/dev/mtd2" and "/dev/mtd7", the board's "/dev/hal_nvram").
//
//   bootenv_vm_probe check LOCAL_INNER_VERSION IMAGE_PUB_VERSION
//       prints "CheckEnvUpdate <answer>"
//   bootenv_vm_probe rewrite IMAGE_PUB_VERSION [CUT]
//       rewrites both environment copies; prints "UpdateEnvCrc <result>".
//       CUT stops the process with SIGKILL at that point, as a power cut would:
//       after-erase-1, after-write-1, after-erase-2 (the state after the second
//       write is the end of a run without CUT)
//   bootenv_vm_probe nvram NAME VALUE
//       sets the value through "/dev/hal_nvram"; prints "SetEnvToFlash <result>"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bootenv/boot_env.h"
#include "platform/mtd.h"
#include "platform/services.h"
#include "versions/version_context.h"

namespace {

void SetText(char* field, std::size_t size, const char* text) {
  std::snprintf(field, size, "%s", text);
}

void PowerCut() {
  std::fflush(nullptr);
  ::kill(::getpid(), SIGKILL);
}

// Passes every request to the real driver and cuts the power at the chosen point.
// The flash changes only by erases and writes, and the rewrite writes a copy right
// after erasing it, so "after the first write" is "before the second erase".
class CuttingDevices : public platform::DeviceControl {
 public:
  CuttingDevices(platform::DeviceControl& real, std::string cut) : real_(real), cut_(std::move(cut)) {}
  int Ioctl(int fd, unsigned long request, void* argument) override {
    if (request != platform::kMemErase) return real_.Ioctl(fd, request, argument);
    if (erases_ == 1 && cut_ == "after-write-1") PowerCut();
    int result = real_.Ioctl(fd, request, argument);
    ++erases_;
    if (cut_ == "after-erase-" + std::to_string(erases_)) PowerCut();
    return result;
  }

 private:
  platform::DeviceControl& real_;
  std::string cut_;
  int erases_ = 0;
};

int Usage() {
  std::fprintf(stderr, "usage: bootenv_vm_probe check INNER IMAGE | rewrite IMAGE [CUT] | nvram NAME VALUE\n");
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) return Usage();
  versions::VersionContext& context = versions::TheVersionContext();
  const std::string mode = argv[1];
  if (mode == "check" && argc == 4) {
    SetText(context.LocalInnerVersion, sizeof context.LocalInnerVersion, argv[2]);
    SetText(context.ImagePubVersion, sizeof context.ImagePubVersion, argv[3]);
    int answer = bootenv::CheckEnvUpdate();
    std::printf("CheckEnvUpdate %d\n", answer);
    return 0;
  }
  if (mode == "rewrite" && (argc == 3 || argc == 4)) {
    SetText(context.ImagePubVersion, sizeof context.ImagePubVersion, argv[2]);
    CuttingDevices cutting(platform::Devices(), argc == 4 ? argv[3] : "");
    platform::ScopedDevices scoped(&cutting);
    int result = bootenv::UpdateEnvCrc();
    std::printf("UpdateEnvCrc %d\n", result);
    return 0;
  }
  if (mode == "nvram" && argc == 4) {
    bootenv::NvramSetRecord record = bootenv::MakeNvramSetRecord(argv[2], argv[3]);
    int result = bootenv::SetEnvToFlash(&record);
    std::printf("SetEnvToFlash %d\n", result);
    return 0;
  }
  return Usage();
}
