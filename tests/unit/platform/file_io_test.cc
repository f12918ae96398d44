#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"

namespace platform {
namespace {

using testing_support::ScratchDir;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<unsigned char> Pattern(std::size_t length) {
  std::vector<unsigned char> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
  return bytes;
}

// While it lives, SIGUSR1 interrupts blocking calls of the thread that receives
// it (no SA_RESTART), as a signal does on the board.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe(ends) == 0) {
      read_end.Reset(ends[0]);
      write_end.Reset(ends[1]);
    }
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

TEST(FileIoTest, AReadInterruptedBySignalsAndFedInPiecesGathersEveryByte) {
  InterruptingSignal signal;
  Pipe pipe;
  ASSERT_TRUE(pipe.read_end.valid());
  const std::vector<unsigned char> sent = Pattern(3000);
  const pthread_t reader = pthread_self();
  std::thread feeder([&] {
    // The reader blocks on an empty pipe, is interrupted, and then gets the bytes
    // in three writes, with one more interruption between them.
    for (int round = 0; round < 3; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ASSERT_EQ(::write(pipe.write_end.get(), sent.data() + round * 1000, 1000), 1000);
    }
    pipe.write_end.Reset();
  });
  std::vector<unsigned char> got(4000);
  ssize_t n = ReadFully(pipe.read_end.get(), got.data(), got.size());
  feeder.join();
  ASSERT_EQ(n, 3000);  // short only at the end of the input
  got.resize(3000);
  EXPECT_EQ(got, sent);
}

TEST(FileIoTest, AWriteInterruptedBySignalsDeliversEveryByteInOrder) {
  InterruptingSignal signal;
  Pipe pipe;
  ASSERT_TRUE(pipe.read_end.valid());
  // The pipe is full before the write starts, so its first attempt blocks before it
  // moves a byte; the signals then cut it off, both before and within a transfer.
  std::vector<unsigned char> expected;
  int flags = ::fcntl(pipe.write_end.get(), F_GETFL);
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, flags | O_NONBLOCK), 0);
  for (unsigned char filler = 1;; ++filler) {
    if (::write(pipe.write_end.get(), &filler, 1) != 1) break;
    expected.push_back(filler);
  }
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, flags), 0);
  const std::vector<unsigned char> sent = Pattern(1 << 20);
  expected.insert(expected.end(), sent.begin(), sent.end());
  const pthread_t writer = pthread_self();
  std::vector<unsigned char> received;
  std::thread drain([&] {
    unsigned char chunk[4096];
    for (int round = 0;; ++round) {
      if (round % 16 == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(round == 0 ? 30 : 5));
        pthread_kill(writer, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(round == 0 ? 30 : 0));
      }
      ssize_t n = ::read(pipe.read_end.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      received.insert(received.end(), chunk, chunk + n);
    }
  });
  ssize_t written = WriteFully(pipe.write_end.get(), sent.data(), sent.size());
  pipe.write_end.Reset();
  drain.join();
  EXPECT_EQ(written, static_cast<ssize_t>(sent.size()));
  EXPECT_TRUE(received == expected);
}

TEST(FileIoTest, RangesAtAnOffsetLeaveThePositionAndStopAtTheEnd) {
  ScratchDir dir;
  WriteText(dir / "file", "0123456789");
  UniqueFd fd = OpenFile((dir / "file").c_str(), O_RDWR);
  ASSERT_TRUE(fd.valid());
  const struct {
    uint64_t offset;
    std::size_t length;
    ssize_t read;
    const char* bytes;
  } cases[] = {
      {0, 4, 4, "0123"},
      {4, 16, 6, "456789"},  // short at the end of the file
      {10, 4, 0, ""},
      {20, 4, 0, ""},
  };
  for (const auto& c : cases) {
    char buffer[16] = {};
    EXPECT_EQ(ReadFullyAt(fd.get(), buffer, c.length, c.offset), c.read) << c.offset;
    EXPECT_EQ(std::string(buffer, c.read > 0 ? c.read : 0), c.bytes) << c.offset;
  }
  ASSERT_EQ(WriteFullyAt(fd.get(), "ab", 2, 3), 2);
  char first[3] = {};
  ASSERT_EQ(ReadFully(fd.get(), first, 2), 2);  // the position is still at the start
  EXPECT_STREQ(first, "01");
  ASSERT_TRUE(SeekTo(fd.get(), 8));
  ASSERT_EQ(WriteFully(fd.get(), "XYZ", 3), 3);
  fd.Reset();
  EXPECT_EQ(ReadText(dir / "file"), "012ab567XYZ");
}

TEST(FileIoTest, FailuresAreTold) {
  ScratchDir dir;
  EXPECT_FALSE(OpenFile((dir / "missing").c_str(), O_RDONLY).valid());
  EXPECT_EQ(errno, ENOENT);
  UniqueFd full = OpenFile("/dev/full", O_WRONLY);
  ASSERT_TRUE(full.valid());
  EXPECT_EQ(WriteFully(full.get(), "abc", 3), -1);  // nothing written
  EXPECT_EQ(errno, ENOSPC);
  UniqueFd folder = OpenFile(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  char byte = 0;
  EXPECT_EQ(ReadFully(folder.get(), &byte, 1), -1);
  EXPECT_EQ(ReadFullyAt(folder.get(), &byte, 1, 0), -1);
  EXPECT_EQ(ReadFully(-1, &byte, 1), -1);
  EXPECT_FALSE(SeekTo(-1, 0));
  EXPECT_FALSE(FactsOf(-1).has_value());
  UniqueFd none;
  EXPECT_FALSE(StreamOf(&none, "r"));
}

TEST(FileIoTest, FactsTellKindsSizesAndLinksApart) {
  ScratchDir dir;
  WriteText(dir / "file", "12345");
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "symlink").c_str()), 0);
  ASSERT_EQ(MakeHardLink((dir / "file").c_str(), (dir / "hardlink").c_str()), 0);
  WriteText(dir / "other", "12345");

  auto file = FactsAt((dir / "file").c_str());
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->regular());
  EXPECT_EQ(file->size, 5U);
  auto followed = FactsAt((dir / "symlink").c_str());
  ASSERT_TRUE(followed.has_value());
  EXPECT_TRUE(followed->regular());
  EXPECT_TRUE(followed->SameFileAs(*file));
  auto link = LinkFactsAt((dir / "symlink").c_str());
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->kind, FileFacts::Kind::kLink);
  EXPECT_TRUE(FactsAt((dir / "hardlink").c_str())->SameFileAs(*file));
  EXPECT_FALSE(FactsAt((dir / "other").c_str())->SameFileAs(*file));
  EXPECT_EQ(FactsAt(dir.path().c_str())->kind, FileFacts::Kind::kDirectory);
  EXPECT_EQ(FactsAt("/dev/null")->kind, FileFacts::Kind::kCharacterDevice);
  EXPECT_FALSE(FactsAt((dir / "missing").c_str()).has_value());

  UniqueFd fd = OpenFile((dir / "file").c_str(), O_RDONLY);
  EXPECT_EQ(FactsOf(fd.get())->size, 5U);

  EXPECT_TRUE(PathExists((dir / "file").c_str()));
  EXPECT_FALSE(PathExists((dir / "missing").c_str()));
  EXPECT_TRUE(PathAccessible((dir / "file").c_str(), R_OK));
  EXPECT_FALSE(PathAccessible((dir / "file").c_str(), X_OK));

  ASSERT_EQ(RenamePath((dir / "other").c_str(), (dir / "moved").c_str()), 0);
  EXPECT_FALSE(PathExists((dir / "other").c_str()));
  ASSERT_EQ(UnlinkPath((dir / "moved").c_str()), 0);
  EXPECT_FALSE(PathExists((dir / "moved").c_str()));
  EXPECT_EQ(UnlinkPath((dir / "moved").c_str()), -1);
}

TEST(FileIoTest, AStreamTakesItsDescriptor) {
  ScratchDir dir;
  UniqueFd fd = OpenFile((dir / "file").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd.valid());
  UniqueFile stream = StreamOf(&fd, "wb");
  ASSERT_TRUE(stream);
  EXPECT_FALSE(fd.valid());
  std::fputs("written", stream.get());
  EXPECT_TRUE(FlushToStorage(stream.get()));
  EXPECT_EQ(ReadText(dir / "file"), "written");
}

}  // namespace
}  // namespace platform
