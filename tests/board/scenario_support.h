#pragma once
// Shared pieces of the pipeline, fault and injection scenarios on the tier-1 board:
// packages made by the package tool, the flash devices of a writing run and what
// they must hold afterwards, and the checks that every failed run shares.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/flash_standins.h"
#include "board/host_util.h"
#include "frame/shell_quote.h"

namespace scenario {

inline constexpr const char* kTool = "/usr/bin/update";
inline constexpr const char* kPackageDir = "/mnt/pkg";
inline constexpr const char* kBoardType = "NVR-1";
inline constexpr const char* kLocalInner = "TKSLV300R005B01";
inline constexpr const char* kImageInner = "TKSLV300R005B02";
inline constexpr const char* kRecordFile = "/var/runtime/log/update_record.log";
inline constexpr std::size_t kDeviceSize = 1 << 20;
// Table entries of profile 9.
inline constexpr int kKernelEntry = 3;
inline constexpr int kProgramEntry = 4;

using board::HostCommand;
using board::RandomBytes;

// The content of a file of this machine, empty when it cannot be read.
inline std::string ReadHost(const std::string& path) {
  return board::ReadHostFile(path).value_or("");
}

// How often `what` stands in `text`.
inline std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

inline uint32_t U32At(const std::string& bytes, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

inline void PutU32(std::string& bytes, std::size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Offset and length of table entry `index` of a package.
inline uint32_t EntryOffset(const std::string& package, int index) {
  return U32At(package, 2052 + 144 * static_cast<std::size_t>(index) + 132);
}
inline uint32_t EntryLength(const std::string& package, int index) {
  return U32At(package, 2052 + 144 * static_cast<std::size_t>(index) + 128);
}

// What a package holds; the defaults make a package this board accepts.
struct PackageSpec {
  std::string inner = kImageInner;
  std::string pub = "B3229P40";
  std::vector<std::string> boards = {"NVR-0", kBoardType};
  bool kernel = true;
  bool program = true;
  bool boot_loader = false;
  bool config = false;
  std::string update_tool;              // content of the package's update tool; empty: none
  std::string sign_key;                 // host path of a private key; empty: unsigned
  std::vector<std::string> extra_args;  // more pkgtool build words
};

// A board with this board's facts, version file and the package tool at hand.
class BoardScenario : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef PKGTOOL_BINARY
    GTEST_SKIP() << "built without the package tool";
#endif
    board_.VersionFile(std::string("PUB:B3229P31\nINN:") + kLocalInner + "\n").Fact("board_type", "NVR-1\n");
    kernel_ = RandomBytes(100000, 1);
    program_ = RandomBytes(300000, 2);
  }

  std::string HostFile(const std::string& name, const std::string& content) {
    const std::string path = board_.Folder() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // A private key on this machine and the board's "/.pub_key" text for it.
  std::string MakeKey(const std::string& name, std::string* pub_key) {
    const std::string key = board_.Folder() + "/" + name + ".pem";
    EXPECT_EQ(HostCommand("openssl genrsa -out " + key + " 2048"), 0);
    const std::string pub = board_.Folder() + "/" + name + ".pub";
#ifdef PKGTOOL_BINARY
    EXPECT_EQ(HostCommand(std::string(PKGTOOL_BINARY) + " pubkey --key " + key + " -o " + pub), 0);
#endif
    *pub_key = ReadHost(pub);
    return key;
  }

  std::string BuildPackage(const PackageSpec& spec) {
    std::vector<std::string> words;
#ifdef PKGTOOL_BINARY
    words = {PKGTOOL_BINARY, "build",         "-o",    board_.Folder() + "/Program.bin", "--inner-version",
             spec.inner,     "--pub-version", spec.pub};
#endif
    for (const std::string& name : spec.boards) words.insert(words.end(), {"--board", name});
    if (spec.kernel) words.insert(words.end(), {"--kernel", HostFile("uImage", kernel_)});
    if (spec.program) words.insert(words.end(), {"--program", HostFile("program.img", program_)});
    if (spec.boot_loader) words.insert(words.end(), {"--boot-loader", HostFile("u-boot.bin", RandomBytes(50000, 3))});
    if (spec.config) words.insert(words.end(), {"--config", HostFile("config.img", RandomBytes(20000, 5))});
    if (!spec.update_tool.empty())
      words.insert(words.end(), {"--update-tool", HostFile("update.bin", spec.update_tool)});
    if (!spec.sign_key.empty()) words.insert(words.end(), {"--sign", spec.sign_key});
    words.insert(words.end(), spec.extra_args.begin(), spec.extra_args.end());
    std::string command;
    // The package tool runs through this machine's shell.
    for (const std::string& word : words) command += frame::ShellQuote(word) + " ";
    EXPECT_EQ(HostCommand(command), 0) << command;
    return ReadHost(board_.Folder() + "/Program.bin");
  }

  board::RunResult Update(std::vector<std::string> words, std::string_view input = {}) {
    std::vector<std::string> args{kTool};
    args.insert(args.end(), words.begin(), words.end());
    return board_.Run(args, input);
  }
  board::RunResult Local(std::vector<std::string> words, std::string_view input = {}) {
    words.insert(words.begin(), {"-local", kPackageDir});
    return Update(words, input);
  }

  // Devices of the kernel, program and configuration partitions, zero-filled, and
  // the package's update tool at "/tmp/busybox" with stand-ins for its flash tools.
  void PrepareWrites() {
    for (const char* device : {"/dev/mtd3", "/dev/mtd4", "/dev/mtd5"}) board_.Device(device, kDeviceSize, 0x00);
    board::InstallPackageBusybox(board_);
  }
  // A device after an erase and a write of `image` from its start.
  static std::string Written(const std::string& image) {
    return image + std::string(kDeviceSize - image.size(), '\xff');
  }
  static std::string Untouched() {
    return std::string(kDeviceSize, '\0');
  }

  // A failed run: its code, the failure on the console, no success message, and the
  // progress file at 101 when the run got as far as publishing progress.
  void ExpectFailedRun(const board::RunResult& run) const {
    Show(run);
    EXPECT_NE(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.status, 124) << "the run did not end\n" << run.out << run.err;
    EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr("success!"))) << run.out;
    const std::optional<std::string> progress = board_.ProgressFile();
    if (progress) {
      EXPECT_NE(*progress, "100");
    }
  }

  // SCENARIO_SHOW=1 in the environment prints what a run showed (for reading a
  // scenario's course by hand).
  static void Show(const board::RunResult& run) {
    if (std::getenv("SCENARIO_SHOW") != nullptr) std::cout << "--- status " << run.status << "\n" << run.out << run.err;
  }

  std::vector<std::string> FlashToolLines() const {
    std::vector<std::string> lines;
    for (const board::Call& call : board_.Calls()) {
      if (call.Name() == "busybox" || call.Name() == "nandwrite") lines.push_back(call.Line());
    }
    return lines;
  }

  board::Board board_;
  std::string kernel_;
  std::string program_;
};

}  // namespace scenario
