/*
 * Simulates flash hardware in memory, so that code which launches flash tools can be tested by the
 * bytes those tools would leave behind. Once attached to the fake processes, it gets each command
 * that ended with status 0, picks out the tool and its options, fetches the source bytes and
 * applies them to the target device. Queries and readers work on the same device map, so they see
 * the effect of earlier commands. Fetching source bytes also uses up the pending lying writes, so
 * the order of commands decides which one is corrupted.
 */
#include "support/fake_flash.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "support/fake_platform.h"
#include "support/shell_words.h"

namespace testing_support {
namespace {

class StringReader final : public platform::DeviceReader {
 public:
  explicit StringReader(std::string bytes) : bytes_(std::move(bytes)) {}
  // Returns a short count near the end and 0 at or past it, so a caller can read until 0.
  long ReadAt(uint64_t offset, void* buffer, std::size_t length) override {
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::size_t>(length, bytes_.size() - offset);
    std::copy_n(bytes_.data() + offset, n, static_cast<char*>(buffer));
    return static_cast<long>(n);
  }

 private:
  std::string bytes_;
};

// Base 0 accepts decimal and 0x-prefixed hex. Empty text gives 0, so an option that is absent
// counts as 0.
uint64_t ToNumber(const std::string& text) {
  return std::strtoull(text.c_str(), nullptr, 0);
}

// The value after `option` in argv, or empty.
std::string Option(const std::vector<std::string>& argv, const std::string& option) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == option) return argv[i + 1];
  }
  return "";
}

}  // namespace

// Bad blocks already set for the path are kept; only the contents and geometry are reset.
FakeDevice& FakeFlash::AddMtd(const std::string& path, uint64_t size, uint32_t erase_size, uint8_t type) {
  FakeDevice& device = devices[path];
  device.mtd = true;
  device.type = type;
  device.erase_size = erase_size;
  device.bytes.assign(size, '\xff');
  return device;
}

// Bytes beyond the new ones keep their old value, and bad blocks are not skipped. An unknown path
// becomes a plain device, not an MTD one.
void FakeFlash::Fill(const std::string& path, const std::string& bytes) {
  FakeDevice& device = devices[path];
  if (device.bytes.size() < bytes.size()) device.bytes.resize(bytes.size(), '\xff');
  std::copy(bytes.begin(), bytes.end(), device.bytes.begin());
}

std::string FakeFlash::SourceBytes(const std::string& file, uint64_t offset, uint64_t length, bool exact) {
  std::string all;
  auto held = devices.find(file);
  if (held != devices.end()) {
    all = held->second.bytes;
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "";
    all.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // With 100 bytes held, offset 90 and length 20, an exact request yields nothing, while an
  // inexact one yields the last 10 bytes.
  if (offset > all.size() || (exact && offset + length > all.size())) return "";
  std::string data = all.substr(offset, length);
  // An empty result does not use up a lie. The position is clamped to the last byte, so short data
  // is still corrupted.
  if (lying_writes > 0 && !data.empty()) {
    --lying_writes;
    const std::size_t at = static_cast<std::size_t>(std::min<uint64_t>(lie_at, data.size() - 1));
    data[at] = static_cast<char>(~data[at]);
  }
  return data;
}

void FakeFlash::Erase(FakeDevice& device, uint64_t from, uint64_t to) {
  for (uint64_t at = from; at < to && at < device.bytes.size(); ++at) {
    // Bad blocks are keyed by their start offset: with 0x20000-byte blocks, 0x25000 rounds down to
    // 0x20000.
    if (device.mtd && device.bad_blocks.count(at - at % device.erase_size) != 0) continue;
    device.bytes[at] = '\xff';
  }
}

void FakeFlash::Program(FakeDevice& device, uint64_t at, const std::string& data, bool skip_bad, bool and_bits) {
  for (char c : data) {
    // A loop, since several bad blocks may follow each other; each pass moves to the start of the
    // next block.
    while (skip_bad && device.mtd && device.bad_blocks.count(at - at % device.erase_size) != 0) {
      at += device.erase_size - at % device.erase_size;
    }
    if (at >= device.bytes.size()) {
      if (device.mtd) return;  // the end of the partition: the rest is lost
      device.bytes.resize(at + 1, '\xff');
    }
    // Programming can only clear bits: 0xf0 already there and 0x3c written leave 0x30. Erased 0xff
    // takes any value unchanged.
    device.bytes[at] = and_bits ? static_cast<char>(device.bytes[at] & c) : c;
    ++at;
  }
}

void FakeFlash::CarryOutArgv(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  std::vector<std::string> words = argv;
  // "/tmp/busybox flash_eraseall DEV" and "/bin/busybox flashcp ...": the tool word.
  if (words.size() > 1 && (words[0] == "/tmp/busybox" || words[0] == "/bin/busybox")) words.erase(words.begin());
  const std::string tool = words[0].substr(words[0].rfind('/') + 1);
  if (tool == "flash_eraseall" && words.size() > 1) {
    FakeDevice& device = devices[words[1]];
    Erase(device, 0, device.bytes.size());
  } else if (tool == "nandwrite" && words.size() > 2) {
    const std::string target = words[1] == "-p" || words[1] == "-o" ? words[2] : "";
    const std::string data =
        SourceBytes(Option(words, "-m"), ToNumber(Option(words, "-g")), ToNumber(Option(words, "-l")), true);
    if (!target.empty()) Program(devices[target], 0, data, true, true);
  } else if (tool == "flashcp" && words.size() >= 9) {
    const std::string& target = words.back();
    const uint64_t at = ToNumber(Option(words, "-o"));
    const std::string data =
        SourceBytes(words[words.size() - 2], ToNumber(Option(words, "-g")), ToNumber(Option(words, "-l")), true);
    FakeDevice& device = devices[target];
    const uint64_t block = device.erase_size != 0 ? device.erase_size : 1;
    // The erase is widened to whole blocks: 0x100 bytes at 0x21000 with 0x20000-byte blocks erase
    // 0x20000 up to 0x40000.
    Erase(device, at - at % block, ((at + data.size() + block - 1) / block) * block);
    Program(device, at, data, false, false);
  } else if (tool == "ubiupdatevol" && words.size() > 1) {
    devices[words[1]].bytes =
        SourceBytes(words.back(), ToNumber(Option(words, "--skip")), ToNumber(Option(words, "-s")), true);
  }
}

void FakeFlash::CarryOutShell(const std::string& text) {
  const std::vector<std::string> words = ShellWords(text);
  if (words.empty() || words[0] != "dd") return;
  std::string input, output, flags;
  uint64_t count = 0, skip = 0;
  for (const std::string& word : words) {
    if (word.rfind("if=", 0) == 0) input = word.substr(3);
    if (word.rfind("of=", 0) == 0) output = word.substr(3);
    if (word.rfind("count=", 0) == 0) count = ToNumber(word.substr(6));
    if (word.rfind("skip=", 0) == 0) skip = ToNumber(word.substr(5));
    if (word.rfind("iflag=", 0) == 0) flags = word.substr(6);
  }
  // count=3 means 3 bytes with count_bytes, otherwise 3145728. The skip value is taken as bytes in
  // both cases.
  const uint64_t bytes = flags.find("count_bytes") != std::string::npos ? count : count * 1048576;
  // Nothing is erased first, so old bytes past the end of the data remain. A source shorter than
  // the count is copied as far as it goes.
  Program(devices[output], 0, SourceBytes(input, skip, bytes, false), false, false);
}

// The hooks keep a pointer to this object, so it must outlive any command run through the
// processes.
void FakeFlash::Attach(FakeProcesses& processes) {
  processes.after_argv = [this](const std::vector<std::string>& argv, int status) {
    if (status == 0) CarryOutArgv(argv);
  };
  processes.after_shell = [this](const std::string& text, int status) {
    if (status == 0) CarryOutShell(text);
  };
}

// Looks up with find, because indexing the map would create a device just by asking. The size
// includes bad blocks, whose offsets come out in ascending order.
bool FakeFlash::MtdFacts(const char* path, platform::MtdDeviceFacts* facts) {
  auto found = devices.find(path);
  if (found == devices.end() || !found->second.mtd) return false;
  *facts = platform::MtdDeviceFacts{};
  facts->type = found->second.type;
  facts->size = found->second.bytes.size();
  facts->erase_size = found->second.erase_size;
  facts->bad_blocks.assign(found->second.bad_blocks.begin(), found->second.bad_blocks.end());
  return true;
}

bool FakeFlash::DeviceSize(const char* path, uint64_t* size) {
  auto found = devices.find(path);
  if (found == devices.end()) return false;
  *size = found->second.bytes.size();
  return true;
}

std::unique_ptr<platform::DeviceReader> FakeFlash::OpenForReading(const char* path) {
  // Recorded before the lookup, so attempts that fail are listed too.
  reads.emplace_back(path);
  auto found = devices.find(path);
  // The reader owns a copy of the contents, so later writes to the device do not show through it.
  if (found != devices.end()) return std::make_unique<StringReader>(found->second.bytes);
  // A real package file of the test (never a device of this machine).
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return nullptr;
  return platform::OpenFileReader(path);
}

}  // namespace testing_support
