#pragma once
// A simulated MTD driver for unit tests of the flash tools and the boot environment.
//
// A chip is attached to a node: the path the code under test opens. Requests on a
// descriptor of that node (matched by device and inode number) are answered for the
// chip; every other descriptor gets ENOTTY, so nothing reaches a real driver. The
// chip's contents live in its image file: when the node is a regular file it is its
// own image and the code under test reads and writes it directly; when the node is
// a character device (for example "/dev/null") the image is a separate file that
// only the erases touch.
//
// Erases behave like flash: the region must be aligned to erase blocks and inside
// the chip, a bad block refuses to be erased, and an erased block reads 0xFF.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/mtd.h"
#include "platform/services.h"
#include "support/test_files.h"

namespace testing_support {

struct FakeChip {
  std::uint8_t type = platform::kMtdNandFlash;
  std::uint32_t size = 0;
  std::uint32_t erase_size = 0x20000;
  std::set<std::uint32_t> bad_blocks;  // offsets of bad erase blocks
  // false: MEMGETBADBLOCK answers EOPNOTSUPP, as a driver without bad-block support.
  bool bad_block_queries = true;
  // errno for every MEMGETBADBLOCK when non-zero (a driver failing the query).
  int bad_block_query_error = 0;
  // false: MEMGETINFO fails with ENOTTY, as on a descriptor that is no MTD device.
  bool answers_info = true;
  // Erase requests on this chip that fail with EIO, counted from 1.
  std::set<int> failing_erases;
  // false: no image file; erases are only recorded (for large chips).
  bool store_contents = true;
};

struct EraseRecord {
  std::string node;
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  bool done = false;  // false when the request was refused
};

class FakeMtd : public platform::DeviceControl {
 public:
  // Attaches chip to node. image: where the contents live; empty means the node
  // itself (which must then be a regular file). A missing or short image file is
  // created or extended to the chip's size with 0xFF.
  void Attach(const std::string& node, const FakeChip& chip, const std::string& image = "");

  // The chip's current contents.
  std::vector<std::uint8_t> Contents(const std::string& node) const;
  // Overwrites the chip's contents from offset 0 (test setup).
  void Fill(const std::string& node, const std::vector<std::uint8_t>& bytes) const;

  int Ioctl(int fd, unsigned long request, void* argument) override;

  // Every request number received, in order.
  std::vector<unsigned long> requests;
  // Every erase request, in order.
  std::vector<EraseRecord> erases;
  // Called after each erase that changed the flash.
  std::function<void(const EraseRecord&)> after_erase;
  // Called before each erase request is carried out.
  std::function<void(const EraseRecord&)> before_erase;

 private:
  struct Attached {
    std::string node;
    std::string image;
    FakeChip chip;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    int erase_count = 0;
  };
  Attached* Find(int fd);
  const Attached& Named(const std::string& node) const;
  int Erase(Attached& attached, const platform::EraseInfoUser& region);

  std::vector<Attached> chips_;
};

}  // namespace testing_support
