/*
 * Answers MTD requests from a list of attached chips whose bytes sit in ordinary files. Attach
 * stores the node's device and inode numbers; Ioctl looks a descriptor up by that pair, then
 * replies from the chip's settings or hands the request to Erase, which writes 0xFF into the
 * image. Contents and Fill find the chip by node name instead, so they need no open descriptor.
 * Attach has to come first: an unknown node throws, and an unknown descriptor gets ENOTTY.
 */
#include "support/fake_mtd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/file.h"

namespace testing_support {

void FakeMtd::Attach(const std::string& node, const FakeChip& chip, const std::string& image) {
  Attached attached;
  attached.node = node;
  attached.image = image.empty() ? node : image;
  attached.chip = chip;
  struct stat status {};
  if (::stat(node.c_str(), &status) != 0) {
    // A regular-file chip that does not exist yet starts fully erased.
    if (!image.empty()) throw std::runtime_error("no node " + node);
    WriteFileBytes(node, {});
    ::stat(node.c_str(), &status);
  }
  attached.device = status.st_dev;
  attached.inode = status.st_ino;
  if (!chip.store_contents) {
    chips_.push_back(attached);
    return;
  }
  std::vector<std::uint8_t> contents = ReadFileBytes(attached.image);
  // Only a short image grows: its existing bytes stay and 0xFF follows up to the chip's size. An
  // image that is already long enough is left as it is.
  if (contents.size() < chip.size) {
    contents.resize(chip.size, 0xFF);
    WriteFileBytes(attached.image, contents);
  }
  chips_.push_back(attached);
}

const FakeMtd::Attached& FakeMtd::Named(const std::string& node) const {
  for (const Attached& attached : chips_) {
    if (attached.node == node) return attached;
  }
  throw std::runtime_error("no chip at " + node);
}

std::vector<std::uint8_t> FakeMtd::Contents(const std::string& node) const {
  std::vector<std::uint8_t> contents = ReadFileBytes(Named(node).image);
  return contents;
}

void FakeMtd::Fill(const std::string& node, const std::vector<std::uint8_t>& bytes) const {
  const Attached& attached = Named(node);
  platform::UniqueFd fd(::open(attached.image.c_str(), O_WRONLY));
  if (!fd || ::pwrite(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot fill " + attached.image);
  }
}

// The first attached chip wins if two share a node. The pointer leads into chips_, so a later
// Attach may invalidate it.
FakeMtd::Attached* FakeMtd::Find(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return nullptr;
  for (Attached& attached : chips_) {
    if (attached.device == status.st_dev && attached.inode == status.st_ino) return &attached;
  }
  return nullptr;
}

int FakeMtd::Erase(Attached& attached, const platform::EraseInfoUser& region) {
  EraseRecord record{attached.node, region.start, region.length, false};
  const FakeChip& chip = attached.chip;
  // Counted before the checks, so a refused request uses up a number too: with failing_erases {2},
  // a misaligned first request still makes the second one fail.
  int number = ++attached.erase_count;
  if (before_erase) before_erase(record);
  int error = 0;
  // Summed in 64 bits: start 0xFFFE0000 plus length 0x20000 would wrap to 0 in 32 bits and pass
  // the size check.
  const std::uint64_t end = static_cast<std::uint64_t>(region.start) + region.length;
  if (region.length == 0 || region.start % chip.erase_size != 0 || region.length % chip.erase_size != 0 ||
      end > chip.size) {
    error = EINVAL;
  } else if (chip.failing_erases.count(number) != 0) {
    error = EIO;
  } else {
    // One bad block refuses the whole region: with 0x40000 bad, erasing 0x40000 bytes from 0x20000
    // gives EIO and changes nothing.
    for (std::uint32_t bad : chip.bad_blocks) {
      if (bad >= region.start && bad < end) error = EIO;
    }
  }
  if (error != 0) {
    erases.push_back(record);
    // Set after push_back, whose allocation could otherwise disturb errno.
    errno = error;
    return -1;
  }
  record.done = true;
  if (!chip.store_contents) {
    erases.push_back(record);
    if (after_erase) after_erase(record);
    return 0;
  }
  std::vector<std::uint8_t> blank(region.length, 0xFF);
  platform::UniqueFd image(::open(attached.image.c_str(), O_WRONLY));
  if (!image || ::pwrite(image.get(), blank.data(), blank.size(), region.start) != static_cast<ssize_t>(blank.size())) {
    throw std::runtime_error("cannot erase in " + attached.image);
  }
  // Recorded before the callback runs, so after_erase already finds this erase in the list.
  erases.push_back(record);
  if (after_erase) after_erase(record);
  return 0;
}

int FakeMtd::Ioctl(int fd, unsigned long request, void* argument) {
  requests.push_back(request);
  Attached* attached = Find(fd);
  if (attached == nullptr) {
    errno = ENOTTY;
    return -1;
  }
  const FakeChip& chip = attached->chip;
  switch (request) {
    case platform::kMemGetInfo: {
      if (!chip.answers_info) break;
      platform::MtdInfoUser info;
      info.type = chip.type;
      info.size = chip.size;
      info.erasesize = chip.erase_size;
      info.writesize = chip.type == platform::kMtdNandFlash ? 2048 : 1;
      info.oobsize = chip.type == platform::kMtdNandFlash ? 64 : 0;
      std::memcpy(argument, &info, sizeof info);
      return 0;
    }
    case platform::kMemErase: {
      platform::EraseInfoUser region;
      std::memcpy(&region, argument, sizeof region);
      return Erase(*attached, region);
    }
    case platform::kMemGetBadBlock: {
      if (!chip.bad_block_queries) {
        errno = EOPNOTSUPP;
        return -1;
      }
      if (chip.bad_block_query_error != 0) {
        errno = chip.bad_block_query_error;
        return -1;
      }
      std::int64_t offset = 0;
      std::memcpy(&offset, argument, sizeof offset);
      if (offset < 0 || offset >= chip.size) {
        errno = EINVAL;
        return -1;
      }
      // Rounds down to the block's start, the form bad_blocks holds: 0x50000 with 0x20000 blocks
      // gives 2 * 0x20000 = 0x40000. The range check above keeps the cast from losing bits.
      auto block = static_cast<std::uint32_t>(offset) / chip.erase_size * chip.erase_size;
      return chip.bad_blocks.count(block) != 0 ? 1 : 0;
    }
    case platform::kMemUnlock:
      return 0;
    default:
      break;
  }
  errno = ENOTTY;
  return -1;
}

}  // namespace testing_support
