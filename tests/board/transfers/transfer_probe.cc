// transfer_probe: runs the package transfer or the package head step of the update
// tool on its own, with a request parsed from the update tool's own words, at the
// board's real paths. Test use only.
//
//   transfer_probe fetch WORDS...   FetchPackage of the request
//   transfer_probe head WORDS...    ReadPackageHead of the request
//
// WORDS are the update tool's command line after the program name, for example
// "-ftp 10.0.0.1 all -u admin -p secret". The last line of the output is
// "probe result: N" with the code of the step.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "acquisition/package_head.h"
#include "acquisition/transfers.h"
#include "frame/device_profile.h"
#include "frame/log.h"
#include "frame/update_request.h"

namespace {

void PrintBytes(const char* label, const unsigned char* data, std::size_t size) {
  std::printf("%s", label);
  for (std::size_t i = 0; i < size; ++i) std::printf("%02x", data[i]);
  std::printf("\n");
}

int Usage() {
  std::fprintf(stderr, "usage: transfer_probe fetch|head UPDATE-WORDS...\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  if (mode != "fetch" && mode != "head") return Usage();
  if (frame::SelectDeviceProfile() != 0) {
    std::fprintf(stderr, "transfer_probe: no device profile\n");
    return 65;
  }

  std::vector<const char*> words{"update"};
  for (int i = 2; i < argc; ++i) words.push_back(argv[i]);
  frame::UpdateRequest request;
  frame::ExtraWords extra;
  if (frame::ParseUpdateRequest(static_cast<int>(words.size()), words.data(), &request, &extra) != 0) {
    std::fprintf(stderr, "transfer_probe: the words do not make a request (extra: %s)\n", extra.text);
    return 66;
  }
  frame::OpenUpdateLog(false);
  const frame::PackageNames names = frame::MakePackageNames(request);

  int result = 0;
  if (mode == "fetch") {
    result = acquisition::FetchPackage(request, names.remote);
  } else {
    char head_text[package::kHeadTextSize] = {};
    char compat_list[package::kCompatListSize] = {};
    unsigned char digest[package::kSignedDigestBufferSize] = {};
    result = acquisition::ReadPackageHead(request, names.remote, {head_text, compat_list, digest});
    std::printf("head text: %.*s\n", static_cast<int>(strnlen(head_text, sizeof head_text)), head_text);
    std::printf("compat list: %.*s\n", static_cast<int>(strnlen(compat_list, sizeof compat_list)), compat_list);
    PrintBytes("signed digest: ", digest, sizeof digest);
  }
  frame::CloseUpdateLog();
  std::printf("probe result: %d\n", result);
  return 0;
}
