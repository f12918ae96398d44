/*
 * Turns a list of members and a set of options into the bytes of one zip archive, held in a
 * string. BuildZip walks the members once: it appends a local header and the data to the archive
 * and collects the matching central directory record in a second string. The directory and the end
 * record follow after the last member. The factory functions fill in common members and options.
 * Sizes, offsets and counts are narrowed to 32 or 16 bits, so inputs must be small enough to fit.
 */
#pragma once
// A small zip writer for the archive tests: well-formed archives, and archives
// with one thing wrong on purpose (names that differ between the local header and
// the central directory, hidden data between members, links, zip64 markers).

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace customisation_test {

struct ZipMember {
  std::string name;
  std::string data;
  bool deflate = false;
  uint32_t unix_mode = 0100644;  // 0120777 for a link, 040755 for a directory
  bool data_descriptor = false;  // sizes after the data (streamed archives)
  // Empty means the local header repeats name.
  std::string local_name;        // name in the local header when it differs
  // No size field counts these bytes, but later offsets do, so a reader that follows the central
  // directory steps over them.
  std::string trailing;          // bytes placed after the member's data
};

inline ZipMember File(std::string name, std::string data, bool deflate = false) {
  ZipMember member;
  member.name = std::move(name);
  member.data = std::move(data);
  member.deflate = deflate;
  return member;
}
inline ZipMember Directory(std::string name) {
  ZipMember member = File(std::move(name), "");
  member.unix_mode = 040755;
  return member;
}
inline ZipMember Special(std::string name, std::string data, uint32_t unix_mode) {
  ZipMember member = File(std::move(name), std::move(data));
  member.unix_mode = unix_mode;
  return member;
}

struct ZipOptions {
  std::string comment;
  // Only the count changes: no zip64 records are written.
  bool zip64_count = false;  // entry count 0xffff in the end record
};

inline ZipOptions Commented(std::string comment) {
  ZipOptions options;
  options.comment = std::move(comment);
  return options;
}
inline ZipOptions Zip64Count() {
  ZipOptions options;
  options.zip64_count = true;
  return options;
}

// Low byte first, as zip requires; bits above the sixteenth are dropped.
inline void Put16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
}
// Low half first: 0x04034b50 becomes the bytes 50 4b 03 04, which start with "PK".
inline void Put32(std::string* out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

inline std::string RawDeflate(const std::string& data) {
  z_stream stream{};
  // Negative window bits give a bare deflate stream without the zlib header and checksum, the form
  // a zip member holds.
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the settings made by deflateInit2, so it is asked for afterwards. With
  // that much room a single Z_FINISH call completes the stream.
  std::string out(deflateBound(&stream, data.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

inline std::string BuildZip(const std::vector<ZipMember>& members, const ZipOptions& options = {}) {
  std::string archive;
  std::string directory;
  for (const ZipMember& m : members) {
    // Taken before the header is written, because the directory must point at the header's first
    // byte.
    uint32_t offset = static_cast<uint32_t>(archive.size());
    std::string stored = m.deflate ? RawDeflate(m.data) : m.data;
    // The checksum covers the uncompressed data, even for a deflated member.
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()));
    uint16_t flags = m.data_descriptor ? 0x8 : 0;
    uint16_t method = m.deflate ? 8 : 0;
    const std::string& local_name = m.local_name.empty() ? m.name : m.local_name;

    Put32(&archive, 0x04034b50);
    Put16(&archive, 20);
    Put16(&archive, flags);
    Put16(&archive, method);
    Put16(&archive, 0);     // time
    Put16(&archive, 0x21);  // date
    Put32(&archive, m.data_descriptor ? 0 : crc);
    Put32(&archive, m.data_descriptor ? 0 : static_cast<uint32_t>(stored.size()));
    Put32(&archive, m.data_descriptor ? 0 : static_cast<uint32_t>(m.data.size()));
    Put16(&archive, static_cast<uint32_t>(local_name.size()));
    Put16(&archive, 0);
    archive += local_name;
    archive += stored;
    if (m.data_descriptor) {
      Put32(&archive, 0x08074b50);
      Put32(&archive, crc);
      Put32(&archive, static_cast<uint32_t>(stored.size()));
      Put32(&archive, static_cast<uint32_t>(m.data.size()));
    }
    archive += m.trailing;

    Put32(&directory, 0x02014b50);
    Put16(&directory, (3 << 8) | 30);  // made on Unix
    Put16(&directory, 20);
    Put16(&directory, flags);
    Put16(&directory, method);
    Put16(&directory, 0);
    Put16(&directory, 0x21);
    // Unlike the local header, the directory carries the real checksum and sizes for streamed
    // members too.
    Put32(&directory, crc);
    Put32(&directory, static_cast<uint32_t>(stored.size()));
    Put32(&directory, static_cast<uint32_t>(m.data.size()));
    Put16(&directory, static_cast<uint32_t>(m.name.size()));
    Put16(&directory, 0);
    Put16(&directory, 0);
    Put16(&directory, 0);
    Put16(&directory, 0);
    // The Unix mode sits in the upper half of the external attributes: 0100644 is 0x81a4 and gives
    // 0x81a40000.
    Put32(&directory, m.unix_mode << 16);
    Put32(&directory, offset);
    directory += m.name;
  }
  uint32_t directory_offset = static_cast<uint32_t>(archive.size());
  archive += directory;
  Put32(&archive, 0x06054b50);
  Put16(&archive, 0);
  Put16(&archive, 0);
  uint32_t count = options.zip64_count ? 0xffff : static_cast<uint32_t>(members.size());
  Put16(&archive, count);
  Put16(&archive, count);
  Put32(&archive, static_cast<uint32_t>(directory.size()));
  Put32(&archive, directory_offset);
  Put16(&archive, static_cast<uint32_t>(options.comment.size()));
  archive += options.comment;
  return archive;
}

}  // namespace customisation_test
