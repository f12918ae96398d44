#pragma once
// Byte layout of a firmware package "Program.bin": the 2048-byte head, the
// sub-image table that follows it, and the component data from byte 4096.
// All integers in a package are unsigned 32-bit little-endian.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace package {

inline constexpr uint32_t kHeadTextOffset = 0;
inline constexpr uint32_t kHeadTextSize = 256;
inline constexpr uint32_t kCompatListOffset = 256;
inline constexpr uint32_t kCompatListSize = 1280;
inline constexpr uint32_t kDigSigOffset = 1536;
inline constexpr uint32_t kDigSigSize = 512;
inline constexpr uint32_t kHeadSize = 2048;
inline constexpr uint32_t kSubImageCountOffset = 2048;
inline constexpr uint32_t kTableOffset = 2052;
inline constexpr uint32_t kDataOffset = 4096;
inline constexpr uint32_t kFileStructSize = 144;
inline constexpr uint32_t kFileNameSize = 128;

// One sub-image table entry, as stored (the fields are little-endian; the board
// and this build are little-endian).
struct FileStruct {
  char FileName[kFileNameSize];
  uint32_t FileLength;
  uint32_t FileOffset;
  uint32_t FlashOffset;
  uint32_t Reserved;
};
static_assert(sizeof(FileStruct) == kFileStructSize, "FileStruct is 144 bytes");

// The entry's name: up to its first NUL, or all 128 bytes when it has none.
std::string_view EntryNameOf(const FileStruct& entry);

// Frees a table allocated with calloc (its zero pages are only touched where the
// file has entries).
struct FileStructFree {
  void operator()(FileStruct* entries) const { std::free(entries); }
};

// The table as read from a package; entries past the end of the file read as zero.
struct FileStructTable {
  std::unique_ptr<FileStruct[], FileStructFree> entries;
  uint32_t count = 0;
  // The entry at index, or null when the index is at or beyond the count (absent).
  const FileStruct* At(int index) const {
    return index >= 0 && static_cast<uint32_t>(index) < count ? &entries[static_cast<std::size_t>(index)] : nullptr;
  }
};

// Reads SubImageCount and the table; an empty table (count 0, no entries) on
// failure, with the failure reported. Also keeps the count process-wide.
FileStructTable ReadFileStructTable(const char* package_path);

// The kept SubImageCount of the run (set by ReadFileStructTable; the package
// application sets it to 0 after decrypting).
uint32_t& KeptSubImageCount();

// The directory that holds the package: everything before a last path component
// that is exactly "Program.bin" ("." for the bare name). 0, or -1 with a report.
int PackageDirOf(const char* package_path, char (&directory)[512]);

}  // namespace package
