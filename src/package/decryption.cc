#include "package/decryption.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "frame/device_profile.h"
#include "frame/log.h"
#include "frame/shell_quote.h"
#include "frame/shell_runner.h"
#include "frame/status.h"
#include "platform/file_io.h"

namespace package {
namespace {

using frame::kModuleUpdate;

std::string NameOf(const FileStruct& entry) {
  return frame::ShownText(std::string(EntryNameOf(entry)));
}

// The text need not be terminated within kKeyFactorTextMax characters; longer text is cut there,
// and null counts as empty.
std::string_view KeyFactorTextOf(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text, strnlen(text, kKeyFactorTextMax));
}

// Removes the key-factor file when the decryption ends, whichever way it ends.
class KeyFactorFileRemoval {
 public:
  explicit KeyFactorFileRemoval(const std::string& path) : path_(path) {}
  ~KeyFactorFileRemoval() { platform::UnlinkPath(path_.c_str()); }
  KeyFactorFileRemoval(const KeyFactorFileRemoval&) = delete;
  KeyFactorFileRemoval& operator=(const KeyFactorFileRemoval&) = delete;

 private:
  // A reference, so the path must outlive this object; DecryptPackage passes the string held in
  // its caller's DecryptPaths.
  const std::string& path_;
};

// Key material on the stack, overwritten when it goes out of scope.
template <typename Bytes>
struct Cleared {
  Bytes bytes{};
  ~Cleared() { ClearKey(bytes.data(), bytes.size()); }
};

// Writes one key-factor record. A short write fails with its console words.
frame::Status WriteRecord(int fd, const std::string& path, int index, const char (&name)[kKeyFactorNameSize],
                          const KeyFactorBlock& block) {
  const uint64_t at = static_cast<uint64_t>(kKeyFactorRecordSize) * static_cast<uint64_t>(index);
  auto short_write = [&path](ssize_t written) {
    return frame::Status::Failure(frame::kResultWriteFailed, frame::Printed("write file %s failed! ulWriteLen = %ld \n",
                                                                            path.c_str(), static_cast<long>(written)));
  };
  ssize_t written = platform::WriteFullyAt(fd, name, kKeyFactorNameSize, at);
  if (written != static_cast<ssize_t>(kKeyFactorNameSize)) return short_write(written);
  written = platform::WriteFullyAt(fd, block.data(), block.size(), at + kKeyFactorBlockOffset);
  if (written != static_cast<ssize_t>(block.size())) return short_write(written);
  return {};
}

// One range by the tool's aes_decrypt; the failure has the words reported for it.
frame::Status DecryptRange(const DecryptJob& job, const std::string& tool_path) {
  if (frame::RunShellCommand(DecryptCommandOf(job, tool_path)) == 0) return {};
  return frame::Status::Failure(frame::kResultFailed,
                                frame::Printed("update decrypt %s failed!\n", NameOf(job.file).c_str()));
}

// A job's thread: its failure is reported as soon as its process has ended.
void RunDecryptJob(const DecryptJob& job, const std::string& tool_path, int* result) {
  *result = frame::ReportFailure(kModuleUpdate, __LINE__, DecryptRange(job, tool_path));
}

}  // namespace

std::array<FileStruct, kProgramPartCount> SplitProgramEntry(const FileStruct& program) {
  std::array<FileStruct, kProgramPartCount> parts{};
  const uint32_t records = program.FileLength / kRecordSize;
  // The first parts take one record more when the division leaves a remainder: ten records over
  // four parts would give 3, 3, 2 and 2. Bytes beyond the last whole record belong to no part.
  const uint32_t each = records / kProgramPartCount;
  const uint32_t longer = records % kProgramPartCount;
  const std::string name = NameOf(program);
  uint32_t offset = program.FileOffset;
  for (uint32_t p = 0; p < kProgramPartCount; ++p) {
    FileStruct& part = parts[p];
    std::snprintf(part.FileName, sizeof part.FileName, "%s-part%u", name.c_str(), p);
    part.FileLength = (each + (p < longer ? 1 : 0)) * kRecordSize;
    part.FileOffset = offset;
    part.FlashOffset = program.FlashOffset;
    // Parts lie end to end in the package, while FlashOffset stays that of the whole program.
    offset += part.FileLength;
  }
  return parts;
}

std::string DecryptCommandOf(const DecryptJob& job, const std::string& tool_path) {
  using frame::ShellQuote;
  std::string command = ShellQuote(tool_path);
  // From aes_decrypt on, the command has the 13 words that AesDecryptTool insists on; adding or
  // dropping an option here needs the same change there.
  command += " aes_decrypt -f " + ShellQuote(job.package_path);
  command += " -s " + ShellQuote(std::to_string(job.file.FileOffset));
  command += " -L " + ShellQuote(std::to_string(job.file.FileLength));
  command += " -S " + ShellQuote(std::to_string(kSampleInterval));
  command += " -K " + ShellQuote(job.key_factor_path);
  command += " -p " + ShellQuote(std::to_string(job.key_factor_offset));
  return command;
}

int DecryptPackage(const char* package_path, uint32_t sub_image_count, const FileStruct* table,
                   const char* key_factor_text) {
  // The temporary paths live until this call returns, which is enough because the threads are
  // joined inside it.
  return DecryptPackage(package_path, sub_image_count, table, key_factor_text, DecryptPaths{});
}

int DecryptPackage(const char* package_path, uint32_t sub_image_count, const FileStruct* table,
                   const char* key_factor_text, const DecryptPaths& paths) {
  if (package_path == nullptr || (table == nullptr && sub_image_count != 0)) return -1;
  const std::string& key_path = paths.key_factor_path;
  Cleared<KeyFactorBlock> factor;
  factor.bytes = MakeKeyFactor(KeyFactorTextOf(key_factor_text));

  // The file holds key material: never reuse what is there, never follow a link,
  // and let nobody but the owner read it.
  platform::UnlinkPath(key_path.c_str());
  platform::UniqueFd key_file =
      platform::OpenFile(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!key_file) {
    frame::Console("open file %s failed! \n", key_path.c_str());
    return -1;
  }
  KeyFactorFileRemoval removal(key_path);

  std::array<DecryptJob, kDecryptJobCount> jobs{};
  const frame::DeviceProfile& profile = frame::CurrentProfile();
  const int boot_loader = profile.slot(frame::kSlotBootLoader).package_index;
  const int kernel = profile.slot(frame::kSlotKernel).package_index;
  const int program = profile.slot(frame::kSlotProgram).package_index;
  auto job_at = [&](int k, const FileStruct& file) {
    jobs[static_cast<std::size_t>(k)].package_path = package_path;
    jobs[static_cast<std::size_t>(k)].file = file;
    jobs[static_cast<std::size_t>(k)].key_factor_path = key_path;
    jobs[static_cast<std::size_t>(k)].key_factor_offset =
        kKeyFactorRecordSize * static_cast<uint32_t>(k) + kKeyFactorBlockOffset;
  };

  int next = 0;
  for (uint32_t index = 0; index < sub_image_count && next < kDecryptJobCount; ++index) {
    const FileStruct& entry = table[index];
    const int position = static_cast<int>(index);
    if (position == boot_loader || position == kernel) {
      job_at(next, entry);
      if (frame::ConsoleFailure(WriteRecord(key_file.get(), key_path, next, entry.FileName, factor.bytes)) != 0) {
        return -1;
      }
      ++next;
    } else if (position == program && next + kProgramPartCount <= kDecryptJobCount) {
      const auto parts = SplitProgramEntry(entry);
      Cleared<RecordKey> running;
      running.bytes = BaseKeyOf(factor.bytes);
      for (int p = 0; p < kProgramPartCount; ++p) {
        const FileStruct& part = parts[static_cast<std::size_t>(p)];
        Cleared<KeyFactorBlock> block;
        if (p == 0) {
          block.bytes = factor.bytes;
        } else {
          // The key the previous part ended with, then zeros: its base key is that key.
          std::copy(running.bytes.begin(), running.bytes.end(), block.bytes.begin());
        }
        job_at(next + p, part);
        if (frame::ConsoleFailure(WriteRecord(key_file.get(), key_path, next + p, part.FileName, block.bytes)) != 0) {
          return -1;
        }
        for (uint32_t r = 0; r < part.FileLength / kRecordSize; ++r) StepKey(running.bytes);
      }
      // Jobs after the program parts keep an empty range.
      for (int k = next + kProgramPartCount; k < kDecryptJobCount; ++k) job_at(k, FileStruct{});
      next = kDecryptJobCount;
    }
  }
  key_file.Reset();

  std::array<int, kDecryptJobCount> results{};
  std::vector<std::thread> threads;
  threads.reserve(kDecryptJobCount);
  int start_error = 0;
  for (int k = 0; k < kDecryptJobCount; ++k) {
    const DecryptJob& job = jobs[static_cast<std::size_t>(k)];
    UPD_REPORT(kModuleUpdate, "To decrypt -f %s \n", NameOf(job.file).c_str());
    // An empty range has nothing to decrypt (the tool would take length 0 as the rest of the file).
    if (job.file.FileLength == 0) continue;
    try {
      threads.emplace_back(RunDecryptJob, std::cref(job), std::cref(paths.tool_path),
                           &results[static_cast<std::size_t>(k)]);
    } catch (const std::system_error& failure) {
      start_error = failure.code().value() != 0 ? failure.code().value() : -1;
      break;
    } catch (...) {
      start_error = -1;
      break;
    }
  }
  for (std::thread& thread : threads) thread.join();
  if (start_error != 0) return start_error;
  for (int result : results) {
    if (result != 0) return -1;
  }
  return 0;
}

EncryptedEntries EncryptedEntriesOfProfile() {
  const frame::DeviceProfile& profile = frame::CurrentProfile();
  EncryptedEntries entries;
  entries.boot_loader = profile.slot(frame::kSlotBootLoader).package_index;
  entries.kernel = profile.slot(frame::kSlotKernel).package_index;
  entries.program = profile.slot(frame::kSlotProgram).package_index;
  return entries;
}

frame::Status EncryptPackageComponents(const char* package_path, const FileStruct* table, uint32_t count,
                                       const char* key_factor_text, const EncryptedEntries& entries) {
  auto fail = [](const std::string& why) { return frame::Status::Failure(frame::kResultFailed, why + "\n"); };
  if (package_path == nullptr || (table == nullptr && count != 0)) return fail("no package or table");

  struct Range {
    uint64_t offset;
    uint64_t length;
    std::string name;
  };
  std::vector<Range> ranges;
  std::vector<int> taken;
  for (int index : {entries.boot_loader, entries.kernel, entries.program}) {
    if (index < 0 || static_cast<uint32_t>(index) >= count) continue;
    if (std::find(taken.begin(), taken.end(), index) != taken.end()) continue;
    taken.push_back(index);
    const FileStruct& entry = table[index];
    uint64_t length = entry.FileLength;
    // The program is decrypted in parts of whole records; its remainder stays plain.
    if (index == entries.program) length -= length % kRecordSize;
    if (length != 0) ranges.push_back({entry.FileOffset, length, NameOf(entry)});
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });
  for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
    if (ranges[i].offset + ranges[i].length > ranges[i + 1].offset)
      return fail("ranges of " + ranges[i].name + " and " + ranges[i + 1].name + " overlap");
  }
  for (const Range& range : ranges) {
    uint64_t tail = 0;
    if (!TailSampleBeyondRange(range.offset, range.length, kSampleInterval, &tail)) continue;
    for (const Range& other : ranges) {
      if (other.offset == tail) return fail("the last sample of " + range.name + " is the first byte of " + other.name);
    }
  }

  platform::UniqueFd fd = platform::OpenFile(package_path, O_RDWR | O_CLOEXEC);
  if (!fd) {
    return frame::Status::Failure(frame::kResultOpenFailed,
                                  std::string("cannot open ") + package_path + ": " + std::strerror(errno) + "\n");
  }
  for (int index : taken) {
    const FileStruct& entry = table[index];
    if (const frame::Status encrypted = EncryptComponent(fd.get(), entry, index == entries.program, key_factor_text);
        !encrypted.ok()) {
      return frame::Status::Failure(encrypted.code(), "cannot encrypt " + NameOf(entry) + "\n");
    }
  }
  return {};
}

frame::Status EncryptComponent(int fd, const FileStruct& entry, bool is_program, const char* key_factor_text) {
  uint64_t length = entry.FileLength;
  if (is_program) length -= length % kRecordSize;
  if (length == 0) return {};
  Cleared<KeyFactorBlock> factor;
  factor.bytes = MakeKeyFactor(KeyFactorTextOf(key_factor_text));
  Cleared<RecordKey> key;
  key.bytes = BaseKeyOf(factor.bytes);
  const RangeOutcome outcome =
      TransformRange(fd, entry.FileOffset, length, kSampleInterval, key.bytes, CipherDirection::kEncrypt);
  switch (outcome.status) {
    case RangeOutcome::Status::kDone:
      return {};
    case RangeOutcome::Status::kReadFailed:
      return frame::Status::Failure(frame::kResultReadFailed, "");
    case RangeOutcome::Status::kSampleWriteFailed:
    case RangeOutcome::Status::kBlockWriteFailed:
      return frame::Status::Failure(frame::kResultWriteFailed, "");
    case RangeOutcome::Status::kNoCipher:
    case RangeOutcome::Status::kCipherFailed:
      break;
  }
  return frame::Status::Failure(frame::kResultFailed, "");
}

}  // namespace package
