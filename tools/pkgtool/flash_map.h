#pragma once
// A self-contained HTML page with the board's flash drawn as SVG: each partition a
// bar whose length follows its size, the regions an update writes (planned, written
// and read back equal, or failed), bad blocks, and the verdict at the top.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pkgtool {

struct MapPartition {
  std::string device;  // "/dev/mtd4"
  std::string name;    // "kernel"
  uint64_t size = 0;
  uint32_t erase_size = 0;
  std::vector<uint32_t> bad_blocks;  // erase block numbers inside the partition
};

enum class RegionState { kPlanned, kWritten, kFailed };

struct MapRegion {
  std::string device;
  std::string component;
  uint64_t offset = 0;  // inside the partition
  uint64_t length = 0;
  RegionState state = RegionState::kPlanned;
  std::string note;
};

struct MapPage {
  std::string title;
  bool accepted = false;
  std::string verdict;                                     // one line, for example "exit status 0: accepted"
  std::vector<std::pair<std::string, std::string>> facts;  // shown under the verdict
  std::vector<MapPartition> partitions;
  std::vector<MapRegion> regions;
  std::vector<std::string> messages;  // console lines, shown at the end
};

// The page; every text is escaped, nothing outside the page is referred to.
std::string RenderMapPage(const MapPage& page);

}  // namespace pkgtool
