#include "pipeline/update_records.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "frame/device_profile.h"
#include "frame/log.h"
#include "frame/shell_runner.h"
#include "frame/update_types.h"
#include "package/package_layout.h"
#include "platform/file_io.h"
#include "versions/version_file.h"

namespace pipeline {
namespace {

constexpr int kLineBuffer = 1024;  // lines of up to 1023 characters
constexpr int kLinesPerRecord = 3;
constexpr mode_t kRecordFileMode = 0644;

struct SummaryWord {
  uint32_t bit;
  const char* word;
};

constexpr SummaryWord kSummaryWords[] = {
    {frame::kTypeKernel, "uImage"},
    {frame::kTypeProgram, "program"},
    {frame::kTypeBootLoader, "uboot"},
    {frame::kTypeConfig, "config"},
    {frame::kTypeBootLogo, "bootlogo"},
    {frame::kTypeActivex, "activex"},
    {frame::kTypeOem, "oem"},
    {frame::kTypeSlaveBootLoader, "slave_uboot"},
    {frame::kTypeSlaveKernel, "slave_kernel"},
    {frame::kTypeSlaveProgram, "slave_program"},
};

}  // namespace

int CountUpdateRecords(const char* path, int* count) {
  platform::UniqueFile file(std::fopen(path, "r"));
  if (!file) return -1;
  int total = 0;
  char line[kLineBuffer];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    // The search resumes one character after a hit, so a line that holds the word twice counts
    // twice.
    for (const char* at = std::strstr(line, "Previous"); at != nullptr; at = std::strstr(at + 1, "Previous")) {
      ++total;
    }
  }
  *count = total;
  return 0;
}

int TrimUpdateRecords(const char* path, int count) {
  platform::UniqueFile reader(std::fopen(path, "r"));
  if (!reader) return -1;
  char line[kLineBuffer];
  for (int dropped = 0; dropped < kLinesPerRecord * (count - (kRecordsKept - 1)); ++dropped) {
    if (std::fgets(line, sizeof line, reader.get()) == nullptr) return -1;
  }
  const std::string fresh = std::string(path) + ".new";
  platform::UniqueFile writer(std::fopen(fresh.c_str(), "w"));
  if (!writer) return -1;
  platform::SetStreamMode(writer.get(), kRecordFileMode);
  std::size_t read;
  while ((read = std::fread(line, 1, sizeof line, reader.get())) > 0) {
    if (std::fwrite(line, 1, read, writer.get()) != read) {
      writer.reset();
      std::remove(fresh.c_str());
      return -1;
    }
  }
  bool flushed = platform::FlushToStorage(writer.get());
  if (std::fclose(writer.release()) != 0 || !flushed || std::rename(fresh.c_str(), path) != 0) {
    std::remove(fresh.c_str());
    return -1;
  }
  return 0;
}

void WriteUpdateRecord(const char* version_info, const char* record_path) {
  versions::DeviceVersions device;
  frame::CopyBounded(device.PubVersion, versions::kUnknownVersion);
  frame::CopyBounded(device.NewPubVersion, versions::kUnknownVersion);
  frame::CopyBounded(device.InnerVersion, versions::kUnknownVersion);
  versions::ReadVersionFile(&device);
  int count = 0;
  CountUpdateRecords(record_path, &count);
  if (count >= kRecordsKept) TrimUpdateRecords(record_path, count);

  platform::UniqueFile file(std::fopen(record_path, "a"));
  // The record is for service staff and the management processes: readable by all.
  if (file) platform::SetStreamMode(file.get(), kRecordFileMode);
  if (!file) {
    frame::Console("Open recent update log file %s failed\n", record_path);
    return;
  }
  std::fprintf(file.get(), "Previous Verion: %s\n", device.InnerVersion);
  // The image inner version is the first "$"-separated field of the head text, which
  // fills its 256 bytes without a terminator when the package's text does.
  std::string image_inner(version_info != nullptr ? version_info : "",
                          version_info != nullptr ? strnlen(version_info, package::kHeadTextSize) : 0);
  image_inner = image_inner.substr(0, image_inner.find('$'));
  std::fprintf(file.get(), "Upgraded Verion: %s\n", frame::ShownText(image_inner).c_str());
  std::fflush(file.get());
  frame::RunShellCommand(std::string("date>>") + record_path);
}

void WriteUpdateRecord(const char* version_info) {
  WriteUpdateRecord(version_info, kUpdateRecordPath);
}

void ReportUpdateSummary(const frame::UpdateRequest& request) {
  if (request.UpdateType & frame::kTypeFirstPass) return;
  // Tested before the table, since a full update gets one line in place of a line per component.
  if (frame::IsFullUpdate(request.UpdateType)) {
    UPD_REPORT_LINE(frame::kModuleComm, "update all success!");
    return;
  }
  for (const SummaryWord& entry : kSummaryWords) {
    if (request.UpdateType & entry.bit) UPD_REPORT(frame::kModuleComm, "update %s success!\n", entry.word);
  }
}

}  // namespace pipeline
