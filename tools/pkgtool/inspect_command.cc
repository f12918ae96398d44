// pkgtool inspect: the head, board list, table, CRC, signature and update tool of a package.

#include <cstdint>
#include <string>

#include "cli_commands.h"
#include "json_writer.h"
#include "package/package_constants.h"
#include "package/package_layout.h"
#include "package/signature.h"
#include "package_check.h"
#include "package_output.h"

namespace pkgtool {

namespace {

// Zero-padded to eight digits, so 2052 prints as 0x00000804. That is ten characters and a
// terminator, which the 16-byte buffer holds for every 32-bit value.
std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// The owned copy serves both outputs: it gives the text table a terminated c_str() and
// JsonWriter::Field the exact std::string type it is specialized for.
std::string EntryName(const package::FileStruct& entry) {
  return std::string(package::EntryNameOf(entry));
}

// "static (needs nothing but the kernel)", "dynamic, needs libc.so.6, ...".
std::string UpdateToolLine(const UpdateToolReport& tool) {
  std::string line = ToolLinkageName(tool.linkage);
  // A negative index means that no table entry belongs to the tool, so no entry number is shown.
  if (tool.index >= 0) line += " (entry " + std::to_string(tool.index) + ")";
  switch (tool.linkage) {
    case ToolLinkage::kStatic:
      return line + ": needs nothing but the kernel";
    case ToolLinkage::kDynamic: {
      std::string names;
      for (const std::string& name : tool.needed) names += (names.empty() ? "" : ", ") + name;
      // A dynamic tool may name no library at all; it still cannot start without its loader, so
      // that is reported instead of an empty list.
      return line + ": needs " + (names.empty() ? "its loader" : names);
    }
    case ToolLinkage::kUnknown:
      return line + ": " + tool.detail;
    // Nothing can be said about needs here, so the linkage name stands alone.
    case ToolLinkage::kAbsent:
      break;
  }
  return line;
}

}  // namespace

// Fills one PackageReport and prints it either as JSON or as aligned text. Findings such as a
// short table or the CRC and signature states are part of the output and do not change the exit
// status; only a package that cannot be inspected at all ends in an exception.
int InspectCommand(const ParsedArgs& args, FILE* out) {
  const std::string path = OnePackage(args);
  ApplyThreads(args);
  CheckKeyOption(args);
  PackageReport r;
  std::string error;
  // From here on the report is filled in, since a false return leaves through the exception with
  // the message InspectPackage gave.
  if (!InspectPackage(path, ProfileOf(args), args.Get("--key"), &r, &error)) throw UsageError(error);
  if (args.Has("--json")) {
    // The document is built in memory and written once at the end. Each Begin call needs its End
    // call in the same order, as the nesting is kept by hand here.
    JsonWriter json;
    json.BeginObject();
    json.Field("path", r.path);
    json.Field("size", r.size);
    json.Key("head").BeginObject();
    json.Field("text", r.head_text);
    json.Field("inner_version", r.head.inner_version);
    json.Field("aux_text", r.head.aux_text);
    json.Field("pub_version", r.head.pub_version);
    json.Field("package_crc", r.head.package_crc);
    json.Field("key_text", r.head.key_text);
    json.Field("marker", r.head.marker);
    json.Field("encrypted", r.head.marker == package::kEncryptedMarker);
    json.EndObject();
    json.Key("boards").BeginArray();
    for (const std::string& board : r.boards) json.String(board);
    json.EndArray();
    json.Key("table").BeginObject();
    // Count and entries are written even when this is false, unlike in the text output, so a
    // reader of the JSON must look at this field first.
    json.Field("readable", r.table_read);
    // Field is specialized for std::string, uint64_t and bool only. Another integer type would
    // pick the general template, which is declared without a body, hence the casts on the numbers
    // here and below.
    json.Field("count", static_cast<uint64_t>(r.count));
    json.Field("profile", static_cast<uint64_t>(r.profile_id));
    json.Field("profile_needs", static_cast<uint64_t>(r.required_count));
    json.Key("entries").BeginArray();
    for (const TableRow& row : r.rows) {
      json.BeginObject();
      json.Field("index", static_cast<uint64_t>(row.index));
      json.Field("name", EntryName(row.entry));
      json.Field("length", static_cast<uint64_t>(row.entry.FileLength));
      json.Field("offset", static_cast<uint64_t>(row.entry.FileOffset));
      json.Field("flash_offset", static_cast<uint64_t>(row.entry.FlashOffset));
      json.Field("role", row.role);
      // A zero length marks an absent entry. PlanTable writes such entries for unused indexes and
      // for empty component files.
      json.Field("present", row.entry.FileLength != 0);
      json.Field("beyond_end", row.beyond_end);
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    WriteCrcJson(json, r.crc);
    WriteSignatureJson(json, r.signature);
    json.Key("update_tool").BeginObject();
    json.Field("linkage", std::string(ToolLinkageName(r.update_tool.linkage)));
    json.Key("needed").BeginArray();
    for (const std::string& name : r.update_tool.needed) json.String(name);
    json.EndArray();
    json.Field("detail", r.update_tool.detail);
    json.EndObject();
    json.EndObject();
    std::fputs(json.text().c_str(), out);
    return kExitOk;
  }

  // uint64_t is not the same type on every platform, so the size is cast to match %llu.
  std::fprintf(out, "package        %s (%llu bytes)\n", r.path.c_str(), static_cast<unsigned long long>(r.size));
  std::fprintf(out, "inner version  %s\n", r.head.inner_version.c_str());
  std::fprintf(out, "aux text       %s\n", r.head.aux_text.c_str());
  std::fprintf(out, "public version %s\n", r.head.pub_version.c_str());
  std::fprintf(out, "package CRC    %s\n", r.head.package_crc.c_str());
  std::fprintf(out, "key text       %s\n", r.head.key_text.c_str());
  std::fprintf(out, "marker         %s%s\n", r.head.marker.c_str(),
               r.head.marker == package::kEncryptedMarker ? " (encrypted components)" : "");
  std::string boards;
  for (const std::string& board : r.boards) boards += (boards.empty() ? "" : ", ") + board;
  std::fprintf(out, "boards         %s\n", boards.empty() ? "(none)" : boards.c_str());
  if (!r.table_read) {
    std::fprintf(out, "table          unreadable (count 0 or the file ends before byte 2052)\n");
  } else {
    // The count is unsigned and the required count signed, so the comparison is made in int. With
    // 5 entries and a profile that needs 7, the line ends in TOO FEW.
    std::fprintf(out, "table          %u entries (profile %d needs %d)%s\n", r.count, r.profile_id, r.required_count,
                 static_cast<int>(r.count) < r.required_count ? "  TOO FEW" : "");
    // These widths must stay equal to those of the row format below, or the headings no longer
    // stand over their columns.
    std::fprintf(out, "  %-5s %-24s %12s %12s %12s  %s\n", "index", "name", "length", "offset", "flash offset", "role");
    for (const TableRow& row : r.rows) {
      // A copy, because the notes are appended to it: an absent entry without a role shows as "-
      // (absent)".
      std::string role = row.role.empty() ? "-" : row.role;
      if (row.entry.FileLength == 0) role += " (absent)";
      if (row.beyond_end) role += "  ENDS PAST THE FILE";
      // The strings made by EntryName and Hex32 are temporaries that live until the whole call
      // ends, so their c_str() pointers hold while fprintf reads them.
      std::fprintf(out, "  %-5d %-24s %12u %12s %12s  %s\n", row.index, EntryName(row.entry).c_str(),
                   row.entry.FileLength, Hex32(row.entry.FileOffset).c_str(), Hex32(row.entry.FlashOffset).c_str(),
                   role.c_str());
    }
  }
  std::fprintf(out, "CRC            %s\n", CrcLine(r.crc).c_str());
  std::fprintf(out, "signature      %s, format %s (%s)\n", SignatureStateName(r.signature.state),
               package::SignatureFormatName(r.signature.format), r.signature.detail.c_str());
  std::fprintf(out, "update tool    %s\n", UpdateToolLine(r.update_tool).c_str());
  return kExitOk;
}

}  // namespace pkgtool
