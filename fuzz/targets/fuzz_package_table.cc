// The package file as it arrives: the sub-image table read of ReadFileStructTable
// (count at byte 2048, entries from 2052, short tables, huge counts) and the
// clearing of the encryption marker in the head text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "package/extraction.h"
#include "package/package_layout.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = fuzzing::ScratchPath("Program.bin");
  // Tables of a few megabytes up to the allocator's limit (scripts/fuzz.sh sets
  // max_allocation_size_mb=4096) are granted and cost up to a second each under
  // AddressSanitizer, which poisons the freed table; their read is the same as for
  // a smaller count, so the fuzzer leaves them to the tests. Larger counts, which
  // the allocator refuses, are fuzzed.
  if (size >= package::kTableOffset + 4) {
    std::uint32_t count = 0;
    std::memcpy(&count, data + package::kSubImageCountOffset, sizeof count);
    if (count > 4096 && static_cast<std::uint64_t>(count) * package::kFileStructSize <= (4096ULL << 20)) return -1;
  }
  fuzzing::WriteFile(path, data, size);

  package::FileStructTable table = package::ReadFileStructTable(path.c_str());
  if (table.count != 0 && !table.entries) std::abort();
  if (table.count != 0 && package::KeptSubImageCount() != table.count) std::abort();
  // Touch what the run reads of every entry present in the file: its name as a
  // text bounded by its field, its lengths and offsets.
  std::uint64_t sum = 0;
  const std::size_t in_file =
      size > package::kTableOffset ? (size - package::kTableOffset) / package::kFileStructSize : 0;
  for (std::size_t i = 0; i < table.count && i <= in_file; ++i) {
    const package::FileStruct* entry = table.At(static_cast<int>(i));
    if (entry == nullptr) std::abort();
    sum +=
        strnlen(entry->FileName, sizeof entry->FileName) + entry->FileLength + entry->FileOffset + entry->FlashOffset;
  }
  // Entries past the end of the file read as absent.
  if (table.count > in_file + 1 && table.count <= INT32_MAX) {
    const package::FileStruct* last = table.At(static_cast<int>(table.count - 1));
    if (last == nullptr || last->FileLength != 0 || last->FileOffset != 0) std::abort();
  }
  if (table.At(-1) != nullptr) std::abort();
  if (table.count < INT32_MAX && table.At(static_cast<int>(table.count)) != nullptr) std::abort();

  package::ClearEncryptionMarker(path.c_str());
  return sum == 0xFFFFFFFFFFFFFFFFULL ? 1 : 0;
}
