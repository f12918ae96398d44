// The dotted IPv4 check of the remote address (CheckIpv4Text). Input: the text.
// An address passes exactly when it is four groups of one to three decimal digits
// joined by dots (no numeric limit on a group); the target checks that against an
// independent reading.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pipeline/relocation.h"

namespace {

bool FourDottedGroups(const char* text) {
  int groups = 0;
  int digits = 0;
  for (const char* c = text;; ++c) {
    if (*c >= '0' && *c <= '9') {
      if (++digits > 3) return false;
    } else if (*c == '.' || *c == '\0') {
      if (digits == 0) return false;
      ++groups;
      digits = 0;
      if (*c == '\0') return groups == 4;
      if (groups == 4) return false;
    } else {
      return false;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int result = pipeline::CheckIpv4Text(text.c_str());
  if (result != 0 && result != -1) std::abort();
  if ((result == 0) != FourDottedGroups(text.c_str())) std::abort();
  return 0;
}
