// A main for the fuzz targets in builds without libFuzzer: runs every file of the
// folders (or files) named on the command line through the target once. Exit
// status 0 when all ran; a fault aborts, as it does under the fuzzer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

// The allocator limits the fuzz runs use (scripts/fuzz.sh): a request above 4 GiB
// is refused with a null pointer rather than ending the process, so that inputs
// whose counts ask for more replay as they were fuzzed. Options given in
// ASAN_OPTIONS still override these.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=4096";
}

namespace {

bool RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy on the heap of exactly the input's size, so that reads past its end show.
  std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
  static std::uint8_t empty = 0;
  LLVMFuzzerTestOneInput(input.empty() ? &empty : input.data(), input.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  int files = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path root(argv[i]);
    std::error_code error;
    if (std::filesystem::is_directory(root, error)) {
      std::vector<std::filesystem::path> paths;
      for (const auto& entry : std::filesystem::directory_iterator(root)) {
        if (entry.is_regular_file()) paths.push_back(entry.path());
      }
      std::sort(paths.begin(), paths.end());
      for (const auto& path : paths) {
        ok = RunFile(path) && ok;
        ++files;
      }
    } else if (std::filesystem::exists(root, error)) {
      ok = RunFile(root) && ok;
      ++files;
    }
  }
  std::fprintf(stderr, "%d inputs replayed\n", files);
  return ok ? 0 : 1;
}
