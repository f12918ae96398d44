#include "acquisition/package_head.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "acquisition/transfers.h"
#include "frame/log.h"
#include "frame/status.h"
#include "frame/update_request.h"
#include "frame/update_types.h"
#include "package/integrity.h"
#include "platform/file_io.h"

namespace acquisition {
namespace {

using frame::kModuleUpdate;

// Reads up to size bytes; false only when the stream reports an error (a short
// read at the end of the file is not one).
bool ReadPart(FILE* file, void* destination, std::size_t size) {
  std::fread(destination, 1, size, file);
  return std::ferror(file) == 0;
}

// Reads the signature block that follows the head texts and recovers the signed
// digest from it (DecryptDigSig reports its own failure at once). The failure's
// words go to the log and the console, those of kResultNoMemory to the console only.
frame::Status ReadSignedDigest(FILE* file, unsigned char (&signed_digest)[package::kSignedDigestBufferSize],
                               const char* key_path) {
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[package::kDigSigSize]());
  if (!block) return frame::Status::Failure(frame::kResultNoMemory, "malloc failed!\n");
  if (!ReadPart(file, block.get(), package::kDigSigSize)) {
    return frame::Status::Failure(frame::kResultReadFailed, "Read digital signature file failed!\n");
  }
  if (package::DecryptDigSig(block.get(), signed_digest, key_path) != 0) {
    return frame::Status::Failure(frame::kResultFailed, "Decrypt sha256 data failed!\n");
  }
  return {};
}

}  // namespace

// A null remote name becomes an empty path, which fopen refuses, so the caller ends with
// kHeadOpenFailed.
std::string HeadPackagePath(uint16_t trans_type, const char* remote_name) {
  if (frame::IsTftpOrFtp(trans_type)) return frame::kFetchedPackagePath;
  return remote_name != nullptr ? remote_name : "";
}

int ReadPackageHead(uint16_t trans_type, uint16_t check_flag, uint16_t update_type, const char* remote_addr,
                    const char* user_name, const char* password, const char* remote_name, const char* cloud_url,
                    const PackageHeadBuffers& buffers, const char* key_path) {
  int code = FetchPackage(trans_type, remote_addr, user_name, password, remote_name, cloud_url);
  if (code != 0) {
    UPD_REPORT_LINE(kModuleUpdate, "Get remote bin file failed.");
    return code;
  }

  const std::string path = HeadPackagePath(trans_type, remote_name);
  UPD_LOG(kModuleUpdate, "open file:%s\n", path.c_str());
  platform::UniqueFile file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    UPD_REPORT(kModuleUpdate, "Get version failed (error %s)\n", std::strerror(errno));
    return frame::kResultOpenFailed;
  }
  if (!ReadPart(file.get(), buffers.head_text, sizeof buffers.head_text) ||
      !ReadPart(file.get(), buffers.compat_list, sizeof buffers.compat_list)) {
    UPD_REPORT_LINE(kModuleUpdate, "Read version file failed!");
    return frame::kResultReadFailed;
  }
  // Both texts may fill their buffers without a terminating zero.
  // Package texts: control characters shown escaped, on this one line.
  UPD_LOG(kModuleUpdate, "read head:%s, compatlist:%s\n",
          frame::ShownText(buffers.head_text, sizeof buffers.head_text).c_str(),
          frame::ShownText(buffers.compat_list, sizeof buffers.compat_list).c_str());

  const bool first_pass = (update_type & frame::kTypeFirstPass) != 0;
  if ((!first_pass || check_flag == 1) && platform::PathExists(key_path)) {
    const frame::Status read = ReadSignedDigest(file.get(), buffers.signed_digest, key_path);
    return read.code() == frame::kResultNoMemory ? frame::ConsoleFailure(read)
                                                 : frame::ReportFailure(kModuleUpdate, __LINE__, read);
  }
  return 0;
}

int ReadPackageHead(const frame::UpdateRequest& request, const std::string& remote_name,
                    const PackageHeadBuffers& buffers, const char* key_path) {
  return ReadPackageHead(request.TransType, request.CheckFlag, request.UpdateType, request.RemoteAddr, request.UserName,
                         request.Password, remote_name.c_str(), request.CloudUrl, buffers, key_path);
}

}  // namespace acquisition
