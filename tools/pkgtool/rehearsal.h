#pragma once
// What a board would do with a package, worked out on a build machine: the
// board's own head, CRC, signature, compatibility, version, grouping and forced
// boot loader decisions, run in the order the update tool runs them in its first
// pass and in the relaunched second passes, with the board's facts (board type,
// boot loader revision, version file, public key) given instead of read from the
// board. Nothing is started, erased or written: the flash writes are listed.

#include <optional>
#include <string>
#include <vector>

namespace pkgtool {

// The facts a board reads from "/proc" and its files; an absent fact is what a
// board without it sees (board type and revision "Unknown", no version file, no
// "/.pub_key").
struct BoardFacts {
  std::optional<std::string> board_type;      // "/proc/board_type", without its line end
  std::optional<std::string> uboot_revision;  // "/proc/uboot_rev"
  std::optional<std::string> version_file;    // host path of the board's "/program/.version"
  std::optional<std::string> public_key;      // host path of the board's "/.pub_key" text
  int profile_id = 0;
  int layout_id = 0;
};

// One flash write the board would make, in order.
struct PlannedWrite {
  std::string component;  // "kernel", "boot loader", "program", "configuration"
  std::string group;      // "All.bin", "Uboot.bin", ...
  std::string entry_name;
  int entry_index = 0;
  std::string device;     // the partition device, for example "/dev/mtd4"
  std::string partition;  // the layout row's name
  uint64_t partition_size = 0;
  uint64_t partition_offset = 0;  // the layout row's chip address
  uint32_t file_offset = 0;
  uint32_t length = 0;
  uint32_t flash_offset = 0;
  bool prompt = false;   // the board asks for confirmation first (boot loader group)
  int forcing_rule = 0;  // 1 to 4: written because that boot loader rule holds
  bool after_decryption = false;
  // What the board's writer does with it, decided by the writer's own plan with
  // the layout's sizes: "write", "nothing written" (an empty component),
  // "refused" (it does not fit where it lands), "runtime cleared", "erased".
  std::string action;
  std::string reason;          // refused: the writer's words
  std::string writer;          // the program that writes
  std::string landing_device;  // where the bytes land ("/dev/mtd0" for NOR images)
  uint64_t chip_address = 0;   // NOR images: the place of the first byte on the chip
  std::string read_back;       // how the write is read back after it
};

struct Verdict {
  int code = 0;         // the run's result code
  int exit_status = 0;  // the update tool's exit status (code as a byte)
  bool check_only = false;
  std::vector<std::string> messages;  // console lines the board prints for the decisions, in order
  std::vector<PlannedWrite> writes;
  std::vector<std::string> passes;  // the command line of each pass
};

// Words the rehearsal takes: component words, "-check", "-force", "-wait" (and
// their short forms). false with `error` for another word.
bool CheckUpdateWords(const std::vector<std::string>& words, std::string* error);

// Rehearses "update -local DIR WORDS..." on a board with those facts. false with
// `error` only when the rehearsal itself cannot run (profile, key text); every
// refusal of the board is a Verdict.
bool RehearseUpdate(const std::string& package_path, const BoardFacts& facts, const std::vector<std::string>& words,
                    Verdict* verdict, std::string* error);

}  // namespace pkgtool
