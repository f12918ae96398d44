#pragma once
// Shared routines of the flash tools (flashcp, flash_eraseall).
//
// The tools write progress to standard output and errors to standard error, never
// to the update log. Every failure ends the tool with one message and exit status
// 1: the routines below print nothing, they throw ToolFailure with the message's
// words, and RunFlashTool prints them on standard error and turns the failure into
// the tool's result, so that every descriptor and buffer the tool holds is released
// on the way out.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "frame/status.h"
#include "platform/file.h"

namespace flash {

inline constexpr int kToolFailureStatus = 1;
inline constexpr std::size_t kToolBufferSize = 8192;

// A tool's failure: kToolFailureStatus and the words of its message.
struct ToolFailure {
  frame::Status status;
};

// Throws ToolFailure with the message formed from format.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Runs a tool body and returns its result; when it failed, prints the failure's
// words on standard error and returns its status.
int RunFlashTool(int (*body)(int argc, char* argv[]), int argc, char* argv[]);

// open(2) or "update: can't open '%s' (error %s)\n". A null path fails like the
// kernel's bad-address answer.
platform::UniqueFd OpenOrFail(const char* path, int flags);

// Seeks from the start or "update: lseek(%lu) (error %s)\n".
void SeekOrFail(int fd, std::uint32_t offset);

// Reads exactly `count` bytes (interrupted reads repeated) or "update: short read\n".
void ReadExactOrFail(int fd, void* buffer, std::size_t count);

// A buffer of `size` bytes or "update: out-of-memory\n"; 0 bytes never fails.
std::unique_ptr<unsigned char[]> AllocateOrFail(std::size_t size);

// A device control request through the platform layer, or
// "update: ioctl %#x failed (error %s)\n". Returns the request's result.
int IoctlOrFail(int fd, unsigned long request, void* argument);

// The erase size the driver reported, or "update: %s has an erase size of 0\n":
// the tools step through the device in erase blocks, and a block of no bytes
// would never end the erase (or divide by zero when blocks are counted).
std::uint32_t EraseSizeOrFail(std::uint32_t erase_size, const char* device);

// Writes all of `count` bytes, repeating interrupted writes and continuing partial
// ones. Returns the number of bytes written, or -1 when an error came before any
// byte was written.
ssize_t WriteAll(int fd, const void* buffer, std::size_t count);

// "\r%s: %lu/%lu (%u%%) " followed by a flush of every output stream. The
// percentage is current * 100 / total in unsigned 32 bits (current * 100 when the
// total is 0).
void PrintProgress(const char* label, std::uint32_t current, std::uint32_t total);

}  // namespace flash
