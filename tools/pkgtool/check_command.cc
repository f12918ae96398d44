#include "check_command.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "flash_map.h"
#include "frame/device_profile.h"
#include "frame/result_code.h"
#include "frame/status.h"
#include "json_writer.h"
#include "keys.h"
#include "package/integrity.h"
#include "package/package_layout.h"
#include "package/signature.h"
#include "package_check.h"
#include "terminal_text.h"

namespace pkgtool {
namespace {

// The partitions the update steps write: slot of the device, layout row of the size.
struct ComponentPartition {
  const char* component;
  int slot;
  int row;
};
// CheckPage and PrintJson both walk this table, so its order is the order of the partitions on the
// page and in the JSON.
constexpr ComponentPartition kComponentPartitions[] = {
    {"boot loader", frame::kSlotBootLoader, frame::kRowBootLoader},
    {"configuration", frame::kSlotConfig, frame::kRowConfig},
    {"kernel", frame::kSlotKernel, frame::kRowKernel},
    {"program", frame::kSlotProgram, frame::kRowProgram},
};

// Used for the page and the text output, where an absent fact is spelled out; PrintJson writes
// null instead.
std::string FactText(const std::optional<std::string>& fact, const char* absent) {
  return fact ? *fact : absent;
}

std::vector<std::pair<std::string, std::string>> FactRows(const CheckRequest& request) {
  const BoardFacts& f = request.facts;
  std::string words;
  for (const std::string& word : request.words) words += " " + word;
  return {
      {"package", request.package},
      {"board type", FactText(f.board_type, "(none: the board reads \"Unknown\")")},
      {"boot loader revision", FactText(f.uboot_revision, "(none: the board reads \"Unknown\")")},
      {"version file", FactText(f.version_file, "(none)")},
      {"public key", FactText(f.public_key, "(none: signatures are not checked)")},
      {"signature format", request.signature_format},
      {"profile, layout", std::to_string(f.profile_id) + ", " + std::to_string(f.layout_id)},
      {"request", "update -local DIR" + (words.empty() ? std::string(" all") : words)},
  };
}

std::string WriteNote(const PlannedWrite& w) {
  std::string note = "entry " + std::to_string(w.entry_index) + " \"" + w.entry_name + "\", group " + w.group;
  if (w.action == "refused") note += ", refused: " + w.reason;
  if (w.action == "write") note += ", " + w.writer + ", " + w.read_back;
  if (w.forcing_rule != 0) note += ", forced by boot loader rule " + std::to_string(w.forcing_rule);
  if (w.prompt) note += ", after the boot loader prompt";
  if (w.after_decryption) note += ", decrypted in place first";
  return note;
}

MapPage CheckPage(const CheckRequest& request, const Verdict& verdict) {
  MapPage page;
  page.title = "pkgtool check: planned writes";
  page.accepted = verdict.exit_status == 0;
  page.verdict = "exit status " + std::to_string(verdict.exit_status) + ": " +
                 frame::ExitStatusMeaning(verdict.exit_status, verdict.check_only);
  page.facts = FactRows(request);
  const frame::DeviceProfile& profile = frame::CurrentProfile();
  for (const ComponentPartition& c : kComponentPartitions) {
    const frame::FlashPartition& row = profile.row(c.row);
    const char* device = profile.slot(c.slot).device;
    if (device == nullptr || row.size == 0) continue;
    page.partitions.push_back(MapPartition{device, row.name, row.size, row.erase_block, {}});
  }
  for (const PlannedWrite& w : verdict.writes) {
    // An empty component writes nothing; the configuration of a NOR board is a
    // clearing of the running configuration, not a write of the partition.
    if (w.action != "write" && w.action != "refused") continue;
    MapRegion region;
    region.device = w.device;
    region.component = w.component;
    // NOR images go to their chip address, drawn inside their partition; the other
    // kinds write from the partition's start.
    region.offset = w.chip_address >= w.partition_offset && profile.storage_kind == frame::kStorageNor
                        ? w.chip_address - w.partition_offset
                        : 0;
    region.length = w.length;
    region.state = w.action == "refused" ? RegionState::kFailed : RegionState::kPlanned;
    region.note = WriteNote(w);
    page.regions.push_back(region);
  }
  page.messages = verdict.messages;
  return page;
}

// Replaces the file's content and returns false with *error set on failure. Binary mode keeps line
// ends as they are in the text.
bool WriteFile(const std::string& path, const std::string& text, std::string* error) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // Closing before the test flushes the buffer, so a write that fails only at that point, for
  // example on a full disk, is noticed too.
  file.close();
  if (!file) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void PrintJson(const CheckRequest& request, const Verdict& verdict, FILE* out) {
  JsonWriter json;
  json.BeginObject();
  json.Field("package", request.package);
  json.Field("signature_format", request.signature_format);
  json.Key("facts").BeginObject();
  auto optional_field = [&json](const char* name, const std::optional<std::string>& value) {
    json.Key(name);
    if (value) {
      json.String(*value);
    } else {
      json.Null();
    }
  };
  optional_field("board_type", request.facts.board_type);
  optional_field("uboot_revision", request.facts.uboot_revision);
  optional_field("version_file", request.facts.version_file);
  optional_field("pub_key", request.facts.public_key);
  json.Field("profile", static_cast<uint64_t>(request.facts.profile_id));
  json.Field("layout", static_cast<uint64_t>(request.facts.layout_id));
  json.EndObject();
  json.Key("words").BeginArray();
  for (const std::string& word : request.words) json.String(word);
  json.EndArray();
  json.Field("exit_status", static_cast<uint64_t>(verdict.exit_status));
  json.Key("code").SignedNumber(verdict.code);
  json.Field("meaning", frame::ExitStatusMeaning(verdict.exit_status, verdict.check_only));
  json.Field("check_only", verdict.check_only);
  json.Key("passes").BeginArray();
  for (const std::string& pass : verdict.passes) json.String("update " + pass);
  json.EndArray();
  json.Key("messages").BeginArray();
  for (const std::string& message : verdict.messages) json.String(message);
  json.EndArray();
  // The partitions the components go to, with the package's entry of each.
  json.Key("partitions").BeginArray();
  const frame::DeviceProfile& profile = frame::CurrentProfile();
  const package::FileStructTable table = package::ReadFileStructTable(request.package.c_str());
  for (const ComponentPartition& c : kComponentPartitions) {
    const char* device = profile.slot(c.slot).device;
    if (device == nullptr) continue;
    const int index = profile.slot(c.slot).package_index;
    const package::FileStruct* entry = table.At(index);
    json.BeginObject();
    json.Field("component", std::string(c.component));
    json.Field("device", std::string(device));
    json.Field("name", std::string(profile.row(c.row).name));
    json.Field("size", profile.row(c.row).size);
    json.Field("entry", static_cast<uint64_t>(index));
    json.Field("entry_offset", static_cast<uint64_t>(entry != nullptr ? entry->FileOffset : 0));
    json.Field("entry_length", static_cast<uint64_t>(entry != nullptr ? entry->FileLength : 0));
    json.EndObject();
  }
  json.EndArray();
  json.Key("writes").BeginArray();
  for (const PlannedWrite& w : verdict.writes) {
    json.BeginObject();
    json.Field("component", w.component);
    json.Field("group", w.group);
    json.Field("entry", static_cast<uint64_t>(w.entry_index));
    json.Field("entry_name", w.entry_name);
    json.Field("device", w.device);
    json.Field("partition", w.partition);
    json.Field("partition_size", w.partition_size);
    json.Field("offset", static_cast<uint64_t>(w.file_offset));
    json.Field("length", static_cast<uint64_t>(w.length));
    json.Field("flash_offset", static_cast<uint64_t>(w.flash_offset));
    json.Field("prompt", w.prompt);
    json.Field("forcing_rule", static_cast<uint64_t>(w.forcing_rule));
    json.Field("after_decryption", w.after_decryption);
    json.Field("action", w.action);
    json.Field("reason", w.reason);
    json.Field("writer", w.writer);
    json.Field("landing_device", w.landing_device);
    json.Field("chip_address", w.chip_address);
    json.Field("read_back", w.read_back);
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  std::fputs(json.text().c_str(), out);
}

void PrintText(const CheckRequest& request, const Verdict& verdict, FILE* out) {
  for (const auto& [name, value] : FactRows(request)) std::fprintf(out, "%-21s %s\n", name.c_str(), value.c_str());
  std::fprintf(out, "verdict               exit status %d: %s\n", verdict.exit_status,
               frame::ExitStatusMeaning(verdict.exit_status, verdict.check_only).c_str());
  std::fprintf(out, "passes\n");
  for (const std::string& pass : verdict.passes) std::fprintf(out, "  update %s\n", pass.c_str());
  std::fprintf(out, "messages\n");
  for (const std::string& message : verdict.messages) std::fprintf(out, "  %s\n", message.c_str());
  std::fprintf(out, "writes\n");
  if (verdict.writes.empty()) std::fprintf(out, "  (none)\n");
  int number = 1;
  for (const PlannedWrite& w : verdict.writes) {
    std::fprintf(out, "  %d. %-13s %-10s %-8s package offset %u, %u bytes, flash offset 0x%X: %s (%s)\n", number++,
                 w.component.c_str(), w.device.c_str(), w.partition.c_str(), w.file_offset, w.length, w.flash_offset,
                 w.action.c_str(), WriteNote(w).c_str());
  }
}

// Splits a line at its tabs and keeps empty fields, so the positions stay fixed: a fact with an
// empty name still has three fields. The result has at least one element, which lets RunReport
// read f[0] without a check.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (;;) {
    std::size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  return fields;
}

// Accepts a text only if it is a number to its last character. Base 0 lets the prefix choose the
// notation: 0x10 is 16 and 010 is 8. *value may be changed even when the result is false.
bool Number(const std::string& text, uint64_t* value) {
  // Without this test an empty text would pass as 0, since strtoull stops at once on the
  // terminating null.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, 0);
  // errno catches values beyond 64 bits, and a leading minus is refused because strtoull would
  // wrap it to a large positive number.
  return errno == 0 && *end == '\0' && text[0] != '-';
}

// An unknown name gives no value, which makes RunReport reject the whole line.
std::optional<RegionState> StateNamed(const std::string& name) {
  if (name == "planned") return RegionState::kPlanned;
  if (name == "written") return RegionState::kWritten;
  if (name == "failed") return RegionState::kFailed;
  return std::nullopt;
}

}  // namespace

int RunCheck(const CheckRequest& request, FILE* out, std::string* error) {
  std::vector<unsigned char> head;
  uint64_t size = 0;
  if (!ReadHead(request.package, &head, &size, error)) return -1;
  CheckRequest effective = request;
  CheckRequest shown = request;
  BoardKeyFile key;
  shown.signature_format = "(not checked: no public key)";
  if (request.facts.public_key) {
    // The board reads the key-file text; a PEM key is turned into it.
    if (!key.Prepare(*request.facts.public_key, error)) return -1;
    effective.facts.public_key = key.path();
    package::SignedDigest opened;
    shown.signature_format = frame::ConsoleFailure(package::OpenDigSig(head.data() + package::kDigSigOffset, &opened,
                                                                       key.path().c_str())) == 0
                                 ? package::SignatureFormatName(opened.format)
                                 : "(none: the signature block does not open with this key)";
    if (opened.format == package::SignatureFormat::kFold) {
      shown.signature_format += package::AcceptsFoldSignature() ? " (forgeable; accepted by this build)"
                                                                : " (forgeable; refused by this build)";
    }
  }
  Verdict verdict;
  if (!RehearseUpdate(request.package, effective.facts, request.words, &verdict, error)) return -1;
  if (!request.html_path.empty() && !WriteFile(request.html_path, RenderMapPage(CheckPage(shown, verdict)), error)) {
    return -1;
  }
  if (request.json) {
    PrintJson(shown, verdict, out);
  } else {
    PrintText(shown, verdict, out);
  }
  return verdict.exit_status;
}

int RunReport(const std::string& folder, FILE* out, std::string* error) {
  std::ifstream data(folder + "/report.tsv");
  if (!data) {
    *error = "cannot read " + folder + "/report.tsv: " + std::strerror(errno);
    return -1;
  }
  MapPage page;
  page.title = "Rehearsal on the simulated board";
  int status = -1;
  bool check_only = false;
  std::string line;
  int number = 0;
  while (std::getline(data, line)) {
    ++number;
    if (line.empty()) continue;
    const std::vector<std::string> f = Fields(line);
    auto bad = [&] {
      *error = folder;
      error->append("/report.tsv line ").append(std::to_string(number)).append(" does not parse: ").append(line);
      return -1;
    };
    uint64_t a = 0;
    uint64_t b = 0;
    if (f[0] == "title" && f.size() == 2) {
      page.title = f[1];
    } else if (f[0] == "status" && f.size() == 2 && Number(f[1], &a) && a <= 255) {
      status = static_cast<int>(a);
    } else if (f[0] == "check" && f.size() == 2) {
      check_only = f[1] == "1";
    } else if (f[0] == "fact" && f.size() == 3) {
      page.facts.emplace_back(f[1], f[2]);
    } else if (f[0] == "partition" && f.size() == 6 && Number(f[3], &a) && Number(f[4], &b)) {
      MapPartition partition{f[1], f[2], a, static_cast<uint32_t>(b), {}};
      std::stringstream blocks(f[5] == "-" ? "" : f[5]);
      for (std::string block; std::getline(blocks, block, ',');) {
        uint64_t n = 0;
        if (!Number(block, &n)) return bad();
        partition.bad_blocks.push_back(static_cast<uint32_t>(n));
      }
      page.partitions.push_back(partition);
    } else if (f[0] == "region" && f.size() == 7 && Number(f[3], &a) && Number(f[4], &b) && StateNamed(f[5])) {
      page.regions.push_back(MapRegion{f[1], f[2], a, b, *StateNamed(f[5]), f[6]});
    } else {
      return bad();
    }
  }
  if (status < 0) {
    *error = folder + "/report.tsv gives no exit status";
    return -1;
  }
  page.accepted = status == 0;
  page.verdict = "exit status " + std::to_string(status) + ": " + frame::ExitStatusMeaning(status, check_only);
  std::ifstream console(folder + "/console.txt");
  // Progress lines rewrite themselves with "\r": the page shows what the terminal showed.
  for (std::string message; std::getline(console, message);) page.messages.push_back(AsTerminalShows(message));
  const std::string html_path = folder + "/report.html";
  if (!WriteFile(html_path, RenderMapPage(page), error) ||
      !WriteFile(folder + "/verdict.txt", page.verdict + "\n", error)) {
    return -1;
  }
  std::fprintf(out, "wrote %s\n", html_path.c_str());
  return 0;
}

}  // namespace pkgtool
