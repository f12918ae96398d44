#pragma once
// The OEM customisation archive of a package: manufacturing and configuration
// information for the device's configuration store (loadtools), a boot logo and a
// resource archive for its flash (flash_tool).

#include <cstddef>
#include <string>

#include "frame/result_code.h"

namespace customisation {

// Where the archive is unpacked. The archive's members lie in its "oem" folder,
// so unpacking into work_dir yields work_dir + "/oem"; the boot logo and the
// packed resources are put into work_dir itself. The product uses "/tmp".
struct CustomPaths {
  std::string work_dir = "/tmp";

  std::string OemDir() const { return work_dir + "/oem"; }
  std::string ManuInfoFile() const { return OemDir() + "/manuinfo.txt"; }
  std::string MergedManuInfoFile() const { return OemDir() + "/manuinfoTmp.txt"; }
  std::string CfgInfoFile() const { return OemDir() + "/cfginfo.txt"; }
};

inline constexpr const char* kCustomArchivePath = "/tmp/custom.zip";
inline constexpr const char* kBootLogoName = "bootlogo_non.gz";
inline constexpr const char* kResourceName = "res.zip";
inline constexpr const char* kPackedResourceName = "res_compress.tar.gz";

// Identity keys of the manufacturing information: a line whose key begins with one
// of them is replaced by the device's own environment line.
inline constexpr const char* kIdentityKeys[] = {"DEVICE_SERIAL_NUMBER", "MAC_ADDRESS", "BOARD_SERIAL_NUMBER"};

// Lines of the manufacturing information are handled in pieces of this many characters.
inline constexpr std::size_t kManuInfoPieceChars = 511;

// Unpacks the archive and loads its pieces. Returns 0, or the non-zero result of
// the unpack (frame::kResultFailed when the archive was refused before unpacking);
// failures of the later steps are logged and do not change the result.
int UPDATE_LoadCustom(const std::string& archive_path, const CustomPaths& paths = {});

// Writes the merged manufacturing information: the lines of the OEM file, with each
// identity line replaced by the device's environment line. Returns 0 when the
// merged file was written, -1 (reported) when a file could not be read or written.
int UPDATE_AdaptManuInfo(const CustomPaths& paths = {});

// Merges the device's identity values into the manufacturing information and loads
// the merged file; the failures are logged. Returns 0 when it was loaded, -1 when
// there was nothing to load or it failed.
int UPDATE_LoadManuInfo(const CustomPaths& paths = {});

// 0 when the file does not exist, otherwise the result of "loadtools <file> CfgInfo".
int UPDATE_LoadCfgInfo(const std::string& file_path);

}  // namespace customisation
