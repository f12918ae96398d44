#include "flash/flashcp_tool.h"

#include <fcntl.h>
#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash/flash_tool_common.h"
#include "platform/file_io.h"
#include "platform/mtd.h"
#include "platform/services.h"

namespace flash {
namespace {

[[noreturn]] void Usage(const char* name) {
  Fail("Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n", name);
}

// Base 0 lets the prefix choose the radix: "0x20000" is 131072, "010" is 8 and "64" is 64. Text
// without digits gives 0.
std::uint32_t OptionValue(const char* text) {
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
}

}  // namespace

FlashcpOptions ReadFlashcpOptions(int argc, char* argv[]) {
  FlashcpOptions options;
  // getopt keeps its position in process-wide state; 0 makes glibc start afresh.
  optind = 0;
  // Silences getopt's own messages; the leading ':' below makes a missing value come back as ':',
  // which reaches the usage text.
  opterr = 0;
  int option;
  while ((option = ::getopt(argc, argv, ":hg:l:o:")) != -1) {
    switch (option) {
      case 'g':
        options.file_offset = OptionValue(optarg);
        break;
      case 'l':
        options.file_length = OptionValue(optarg);
        break;
      case 'o':
        options.flash_offset = OptionValue(optarg);
        break;
      default:  // -h, a missing value, any other option
        Usage(argv[0]);
    }
  }
  // After the scan optind is the first operand. A missing operand leaves its pointer null, which
  // OpenOrFail later refuses.
  if (optind < argc) options.file = argv[optind];
  if (optind + 1 < argc) options.device = argv[optind + 1];
  return options;
}

namespace {

void ErasePass(int device, const char* device_name, std::uint32_t flash_offset, std::uint32_t length,
               std::uint32_t erase_size) {
  // Rounds up to whole blocks: 100000 bytes with 65536-byte blocks give 165535 / 65536 = 2, so
  // 131072 bytes are erased. A length of 0 gives no blocks.
  const std::uint32_t blocks = (erase_size + length - 1U) / erase_size;
  for (std::uint32_t i = 1; i <= blocks; ++i) {
    PrintProgress("Erasing block", i, blocks);
    platform::EraseInfoUser region;
    region.start = flash_offset + (i - 1U) * erase_size;
    region.length = erase_size;
    if (platform::Devices().Ioctl(device, platform::kMemErase, &region) < 0) {
      Fail("update: erase error at 0x%llx on %s (error %s)\n", static_cast<unsigned long long>(region.start),
           device_name, std::strerror(errno));
    }
  }
  std::printf("\n");
}

// Seeks the file and the device to their offsets and hands the range to
// step(done, chunk) in buffer-sized pieces, showing the progress under label.
template <typename Step>
void ChunkedPass(int file, int device, const FlashcpOptions& options, std::uint32_t length, const char* label,
                 Step step) {
  SeekOrFail(file, options.file_offset);
  SeekOrFail(device, options.flash_offset);
  std::uint32_t done = 0;
  std::uint32_t chunk = kToolBufferSize;
  while (done != length) {
    if (length - done < kToolBufferSize) chunk = length - done;
    PrintProgress(label, done / 1024U, length / 1024U);
    step(done, chunk);
    done += chunk;
  }
  std::printf("\n");
}

void WritePass(int file, int device, const FlashcpOptions& options, std::uint32_t length, unsigned char* buffer) {
  ChunkedPass(file, device, options, length, "Writing kb", [&](std::uint32_t done, std::uint32_t chunk) {
    ReadExactOrFail(file, buffer, chunk);
    errno = 0;
    ssize_t written = WriteAll(device, buffer, chunk);
    if (written != static_cast<ssize_t>(chunk)) {
      Fail("update: write error at 0x%lx on %s, write returned %d (error %s)\n", static_cast<unsigned long>(done),
           options.device, static_cast<int>(written), std::strerror(errno));
    }
  });
}

void VerifyPass(int file, int device, const FlashcpOptions& options, std::uint32_t length, unsigned char* file_buffer,
                unsigned char* device_buffer) {
  ChunkedPass(file, device, options, length, "Verifying kb", [&](std::uint32_t done, std::uint32_t chunk) {
    ReadExactOrFail(file, file_buffer, chunk);
    ReadExactOrFail(device, device_buffer, chunk);
    if (std::memcmp(file_buffer, device_buffer, chunk) != 0) {
      Fail("update: verification mismatch at 0x%lx\n", static_cast<unsigned long>(done));
    }
  });
}

int CopyToFlash(int argc, char* argv[]) {
  auto file_buffer = AllocateOrFail(kToolBufferSize);
  auto device_buffer = AllocateOrFail(kToolBufferSize);
  const FlashcpOptions options = ReadFlashcpOptions(argc, argv);

  platform::UniqueFd file = OpenOrFail(options.file, O_RDONLY);
  const auto file_facts = platform::FactsOf(file.get());
  if (!file_facts) {
    Fail("update: can't open '%s' (error %s)\n", options.file, std::strerror(errno));
  }
  platform::UniqueFd device = OpenOrFail(options.device, O_RDWR | O_SYNC);

  platform::MtdInfoUser info;
  if (platform::Devices().Ioctl(device.get(), platform::kMemGetInfo, &info) < 0) {
    Fail("update: %s is not a MTD flash device\n", options.device);
  }

  std::uint32_t length = options.file_length;
  if (length == 0) length = static_cast<std::uint32_t>(file_facts->size);

  const std::uint32_t erase_size = EraseSizeOrFail(info.erasesize, options.device);
  ErasePass(device.get(), options.device, options.flash_offset, length, erase_size);
  WritePass(file.get(), device.get(), options, length, file_buffer.get());
  VerifyPass(file.get(), device.get(), options, length, file_buffer.get(), device_buffer.get());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int FlashcpTool(int argc, char* argv[]) {
  return RunFlashTool(CopyToFlash, argc, argv);
}

}  // namespace flash
