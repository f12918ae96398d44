#include "customisation/archive_members.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/file_io.h"

namespace customisation {
namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndRecordSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;

// Sizes of the fixed parts; names, extra fields and comments follow them with lengths of their
// own.
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kMaxCommentSize = 65535;
// A header field holding this value means that the real number is in a zip64 record, so it must
// not be used as a size or offset.
constexpr uint32_t kZip64Marker = 0xffffffffU;
constexpr uint16_t kZip64CountMarker = 0xffff;

constexpr uint16_t kFlagEncrypted = 0x1;
constexpr uint16_t kFlagDataDescriptor = 0x8;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

// File type bits of the Unix mode kept in the upper half of the external attributes.
constexpr uint32_t kModeTypeMask = 0170000;
constexpr uint32_t kModeRegular = 0100000;
constexpr uint32_t kModeDirectory = 0040000;

// Member data is streamed through buffers of this size, so memory use does not grow with the
// member.
constexpr std::size_t kChunkSize = 65536;
constexpr std::size_t kShownNameLength = 64;

// Builds the value from bytes, low byte first, so neither host byte order nor alignment matters:
// 0x50 0x4b gives 0x4b50.
uint16_t Le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const unsigned char* p) {
  // Each byte is widened to unsigned before the shift; a top byte of 0x80 or more would not fit a
  // signed int after << 24.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A member name as it may appear in a message: printable ASCII, bounded length.
std::string Printable(std::string_view name) {
  std::string shown;
  for (char c : name.substr(0, kShownNameLength)) {
    // Bytes from 0x80 up become "?" whether char is signed or not: they are either negative or
    // above 0x7f. A line feed in a name also becomes "?", so a message stays on one line.
    shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  if (name.size() > kShownNameLength) shown += "...";
  return shown;
}

class ArchiveFile {
 public:
  bool Open(const std::string& path) {
    fd_ = platform::OpenFile(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!fd_) return false;
    auto facts = platform::FactsOf(fd_.get());
    if (!facts || !facts->regular()) return false;
    size_ = facts->size;
    return true;
  }
  uint64_t size() const { return size_; }

  bool ReadAt(uint64_t offset, void* buffer, std::size_t length) const {
    if (offset > size_ || length > size_ - offset) return false;
    return platform::ReadFullyAt(fd_.get(), buffer, length, offset) == static_cast<ssize_t>(length);
  }

 private:
  platform::UniqueFd fd_;
  uint64_t size_ = 0;
};

// One member as the central directory records it. 32-bit fields are enough because entries with
// zip64 markers are refused.
struct CentralEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t compressed_size = 0;
  uint32_t size = 0;
  uint32_t local_offset = 0;
  bool left_out = false;  // beside the "oem" folder: never unpacked
};

// The end record's fields, with position being the record's own offset in the file, not in the
// tail buffer.
struct EndRecord {
  uint64_t position = 0;
  uint16_t entries = 0;
  uint32_t directory_size = 0;
  uint32_t directory_offset = 0;
};

// A refusal in the words the loader logs it with.
frame::Status Refusal(const std::string& reason) {
  return frame::Status::Failure(frame::kResultFailed, "custom file refused: " + reason + ".\n");
}

ArchiveCheck Refuse(frame::Status refusal) {
  ArchiveCheck check;
  check.status = std::move(refusal);
  return check;
}

// Finds the end record: the last signature whose comment reaches exactly to the end of the file.
frame::Status FindEndRecord(const ArchiveFile& file, EndRecord* end) {
  if (file.size() < kEndRecordSize) {
    return Refusal("too short for a zip archive");
  }
  uint64_t tail_size = std::min<uint64_t>(file.size(), kEndRecordSize + kMaxCommentSize);
  std::vector<unsigned char> tail(static_cast<std::size_t>(tail_size));
  uint64_t tail_start = file.size() - tail_size;
  if (!file.ReadAt(tail_start, tail.data(), tail.size())) {
    return Refusal("cannot read the archive");
  }
  for (std::size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;) {
    const unsigned char* p = tail.data() + at;
    if (Le32(p) != kEndRecordSignature) continue;
    if (at + kEndRecordSize + Le16(p + 20) != tail.size()) continue;
    uint16_t disk = Le16(p + 4);
    uint16_t directory_disk = Le16(p + 6);
    uint16_t disk_entries = Le16(p + 8);
    end->position = tail_start + at;
    end->entries = Le16(p + 10);
    end->directory_size = Le32(p + 12);
    end->directory_offset = Le32(p + 16);
    if (disk != 0 || directory_disk != 0 || disk_entries != end->entries) {
      return Refusal("multi-volume archives are not supported");
    }
    if (end->entries == kZip64CountMarker || end->directory_size == kZip64Marker ||
        end->directory_offset == kZip64Marker) {
      return Refusal("zip64 archives are not supported");
    }
    unsigned char locator[4];
    if (end->position >= kZip64LocatorSize && file.ReadAt(end->position - kZip64LocatorSize, locator, 4) &&
        Le32(locator) == kZip64LocatorSignature) {
      return Refusal("zip64 archives are not supported");
    }
    if (static_cast<uint64_t>(end->directory_offset) + end->directory_size != end->position) {
      return Refusal("central directory is not where the end record puts it");
    }
    return {};
  }
  return Refusal("no end of central directory record");
}

frame::Status ReadCentralDirectory(const ArchiveFile& file, const EndRecord& end, std::vector<CentralEntry>* entries) {
  std::vector<unsigned char> directory(end.directory_size);
  if (!file.ReadAt(end.directory_offset, directory.data(), directory.size())) {
    return Refusal("cannot read the central directory");
  }
  std::size_t at = 0;
  for (uint32_t i = 0; i < end.entries; ++i) {
    if (directory.size() - at < kCentralHeaderSize || Le32(directory.data() + at) != kCentralHeaderSignature) {
      return Refusal("broken central directory");
    }
    const unsigned char* p = directory.data() + at;
    std::size_t name_length = Le16(p + 28);
    std::size_t extra_length = Le16(p + 30);
    std::size_t comment_length = Le16(p + 32);
    std::size_t record = kCentralHeaderSize + name_length + extra_length + comment_length;
    if (directory.size() - at < record) {
      return Refusal("broken central directory");
    }
    CentralEntry entry;
    entry.name.assign(reinterpret_cast<const char*>(p + kCentralHeaderSize), name_length);
    entry.flags = Le16(p + 8);
    entry.method = Le16(p + 10);
    entry.crc = Le32(p + 16);
    entry.compressed_size = Le32(p + 20);
    entry.size = Le32(p + 24);
    entry.local_offset = Le32(p + 42);
    uint32_t mode_type = (Le32(p + 38) >> 16) & kModeTypeMask;

    if (!MemberNameSafe(entry.name)) {
      if (!MemberBesideTheFolder(entry.name)) {
        return Refusal("member outside the oem folder: " + Printable(entry.name));
      }
      entry.left_out = true;
    }
    if (mode_type != 0 && mode_type != kModeRegular && mode_type != kModeDirectory) {
      return Refusal("member is neither a file nor a directory: " + Printable(entry.name));
    }
    if (entry.compressed_size == kZip64Marker || entry.size == kZip64Marker || entry.local_offset == kZip64Marker) {
      return Refusal("zip64 archives are not supported");
    }
    if ((entry.flags & kFlagEncrypted) != 0) {
      return Refusal("encrypted member: " + Printable(entry.name));
    }
    if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
      return Refusal("unsupported compression: " + Printable(entry.name));
    }
    entries->push_back(std::move(entry));
    at += record;
  }
  if (at != directory.size()) {
    return Refusal("central directory holds more than its entries");
  }
  return {};
}

// Reads the member data [start, start + length) and checks that it gives the
// recorded size and CRC; a deflated member must end its stream exactly at the end.
bool DataMatches(const ArchiveFile& file, const CentralEntry& entry, uint64_t start) {
  std::vector<unsigned char> in(kChunkSize);
  uint64_t left = entry.compressed_size;
  uLong crc = crc32(0L, Z_NULL, 0);
  // Kept in 64 bits so that output beyond 4 GiB cannot wrap round to the recorded 32-bit size.
  uint64_t produced = 0;

  if (entry.method == kMethodStored) {
    // Stored data is not transformed, so both sizes must agree; the loop then needs to compare
    // only the CRC.
    if (entry.compressed_size != entry.size) return false;
    while (left > 0) {
      std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(left, in.size()));
      if (!file.ReadAt(start, in.data(), take)) return false;
      crc = crc32(crc, in.data(), static_cast<uInt>(take));
      start += take;
      left -= take;
    }
    return crc == entry.crc;
  }

  z_stream stream{};
  // Negative window bits select raw deflate, the form used in zip members, without a zlib header
  // or trailer. The CRC is therefore computed here and not by inflate.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  // Releases the inflate state on each return path below; it is created only after inflateInit2
  // has succeeded.
  struct InflateEnd {
    z_stream* s;
    ~InflateEnd() { inflateEnd(s); }
  } guard{&stream};
  std::vector<unsigned char> out(kChunkSize);
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (stream.avail_in == 0) {
      if (left == 0) return false;  // the stream goes on past the member's data
      std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(left, in.size()));
      if (!file.ReadAt(start, in.data(), take)) return false;
      start += take;
      left -= take;
      stream.next_in = in.data();
      stream.avail_in = static_cast<uInt>(take);
    }
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) return false;
    // The output buffer is reused for each call, so its bytes go into the CRC now and are then
    // dropped.
    std::size_t got = out.size() - stream.avail_out;
    crc = crc32(crc, out.data(), static_cast<uInt>(got));
    produced += got;
  }
  // The stream must use the member's data to its last byte.
  return left == 0 && stream.avail_in == 0 && produced == entry.size && crc == entry.crc;
}

// Checks one member at its local header; on success *end is the offset just past it.
frame::Status LocalMemberMatches(const ArchiveFile& file, const CentralEntry& entry, uint64_t directory_offset,
                                 uint64_t* end) {
  unsigned char header[kLocalHeaderSize];
  if (!file.ReadAt(entry.local_offset, header, sizeof header) || Le32(header) != kLocalHeaderSignature) {
    return Refusal("broken local header: " + Printable(entry.name));
  }
  uint16_t flags = Le16(header + 6);
  std::size_t name_length = Le16(header + 26);
  std::size_t extra_length = Le16(header + 28);
  std::string name(name_length, '\0');
  if (!file.ReadAt(entry.local_offset + kLocalHeaderSize, name.data(), name_length) || name != entry.name) {
    return Refusal("local and central names differ: " + Printable(entry.name));
  }
  if (Le16(header + 8) != entry.method || (flags & kFlagDataDescriptor) != (entry.flags & kFlagDataDescriptor)) {
    return Refusal("local and central headers differ: " + Printable(entry.name));
  }
  bool descriptor = (flags & kFlagDataDescriptor) != 0;
  if (!descriptor && (Le32(header + 14) != entry.crc || Le32(header + 18) != entry.compressed_size ||
                      Le32(header + 22) != entry.size)) {
    return Refusal("local and central sizes differ: " + Printable(entry.name));
  }
  uint64_t data_start = static_cast<uint64_t>(entry.local_offset) + kLocalHeaderSize + name_length + extra_length;
  uint64_t data_end = data_start + entry.compressed_size;
  if (data_end > directory_offset) {
    return Refusal("member data runs into the central directory: " + Printable(entry.name));
  }
  if (!DataMatches(file, entry, data_start)) {
    return Refusal("member data is damaged: " + Printable(entry.name));
  }
  *end = data_end;
  if (descriptor) {
    // crc, compressed size, size; optionally preceded by a signature.
    unsigned char record[16];
    std::size_t length = 12;
    if (data_end + 4 <= directory_offset && file.ReadAt(data_end, record, 4) && Le32(record) == kDescriptorSignature) {
      length = 16;
    }
    if (data_end + length > directory_offset || !file.ReadAt(data_end, record, length)) {
      return Refusal("broken data descriptor: " + Printable(entry.name));
    }
    const unsigned char* fields = record + (length - 12);
    if (Le32(fields) != entry.crc || Le32(fields + 4) != entry.compressed_size || Le32(fields + 8) != entry.size) {
      return Refusal("data descriptor differs from the central directory: " + Printable(entry.name));
    }
    *end = data_end + length;
  }
  return {};
}

}  // namespace

namespace {

// A relative name without NUL and ".." components; tells whether its first
// component is the "oem" folder.
bool RelativeName(std::string_view name, bool* in_oem) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  // A leading separator of either kind makes the name absolute.
  if (name.front() == '/' || name.front() == '\\') return false;
  bool first = true;
  std::size_t start = 0;
  // The "<=" gives a trailing separator an empty last component: "oem/" yields "oem", then "" at
  // 4, and start becomes 5, which ends the loop. Empty and "." components are accepted.
  while (start <= name.size()) {
    std::size_t stop = name.find_first_of("/\\", start);
    if (stop == std::string_view::npos) stop = name.size();
    std::string_view component = name.substr(start, stop - start);
    // Only the exact component counts, at any depth: "oem/../x" is refused, while "oem/..x" is
    // not.
    if (component == "..") return false;
    // The comparison is exact and case-sensitive, so "OEM/x" and "oem2/x" are outside the folder.
    // A non-empty name always reaches this line or is refused, so in_oem is set whenever true is
    // returned.
    if (first) *in_oem = component == kOemFolder;
    first = false;
    start = stop + 1;
  }
  return true;
}

}  // namespace

// Together with MemberBesideTheFolder this sorts names three ways: inside the folder, beside it,
// or, when both return false, not acceptable at all.
bool MemberNameSafe(std::string_view name) {
  bool in_oem = false;
  return RelativeName(name, &in_oem) && in_oem;
}

bool MemberBesideTheFolder(std::string_view name) {
  bool in_oem = true;
  return RelativeName(name, &in_oem) && !in_oem;
}

ArchiveCheck CheckArchiveMembers(const std::string& path) {
  ArchiveFile file;
  if (!file.Open(path)) return Refuse(Refusal("cannot open the archive"));
  EndRecord end;
  if (frame::Status found = FindEndRecord(file, &end); !found.ok()) return Refuse(std::move(found));
  std::vector<CentralEntry> entries;
  if (frame::Status read = ReadCentralDirectory(file, end, &entries); !read.ok()) return Refuse(std::move(read));

  // Members in file order must follow each other from the first byte to the
  // central directory, so that nothing hides between them.
  std::vector<const CentralEntry*> in_order;
  in_order.reserve(entries.size());
  for (const CentralEntry& entry : entries) in_order.push_back(&entry);
  std::sort(in_order.begin(), in_order.end(),
            [](const CentralEntry* a, const CentralEntry* b) { return a->local_offset < b->local_offset; });
  uint64_t expected = 0;
  for (const CentralEntry* entry : in_order) {
    if (entry->local_offset != expected) return Refuse(Refusal("data between members: " + Printable(entry->name)));
    frame::Status matches = LocalMemberMatches(file, *entry, end.directory_offset, &expected);
    if (!matches.ok()) return Refuse(std::move(matches));
  }
  if (expected != end.directory_offset) {
    return Refuse(Refusal("data between the last member and the central directory"));
  }

  ArchiveCheck check;
  check.status = frame::Status();
  check.members = static_cast<int>(entries.size());
  for (const CentralEntry& entry : entries) check.left_out += entry.left_out ? 1 : 0;
  return check;
}

}  // namespace customisation
