#pragma once
// Components taken out of a package as files of their own (the update tool that
// the first pass relaunches, the customisation archive), and the clearing of the
// encryption marker after a package was decrypted in place.

#include <cstdint>

#include "frame/result_code.h"
#include "package/package_layout.h"

namespace package {

// Where the package's update tool and customisation archive are unpacked.
inline constexpr const char* kUpdateToolPath = "/tmp/busybox";
inline constexpr const char* kCustomArchivePath = "/tmp/custom.zip";

// Copy buffer size and the mode of the files made.
inline constexpr std::size_t kCopyBufferSize = 262144;
inline constexpr unsigned kUnpackedFileMode = 0777;

// Copies `length` bytes at `offset` of the package into output_path (created or
// truncated, mode 0777 less the umask). A package that ends inside the range gives
// a shorter file and 0. 0, or frame::kResultNoMemory, kResultOpenFailed,
// kResultSeekFailed, kResultReadFailed or kResultWriteFailed (reported).
int CopyFileRange(const char* package_path, uint32_t offset, uint32_t length, const char* output_path);

// Unpacks the update-tool entry of the package to `destination` ("/tmp/busybox"
// on the board). 0, or the code of CopyFileRange.
int ExtractUpdateTool(const FileStruct& entry, const char* package_path, const char* destination = kUpdateToolPath);

// Overwrites the encryption marker in the head text with 16 zero bytes, starting
// after the second-to-last "$" of the text. 0, or -1 (no message).
int ClearEncryptionMarker(const char* package_path);

}  // namespace package
