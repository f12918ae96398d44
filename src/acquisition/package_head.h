#pragma once
// The first step of a run that touches the package: fetch it when it is remote,
// then read the parts of its head that the run needs before anything is unpacked
// (version-info text, compatible-board list and, when signatures are checked
// here, the signed digest recovered from the digital signature).

#include <cstdint>
#include <string>

#include "frame/result_code.h"
#include "package/package_constants.h"
#include "package/package_layout.h"

namespace frame {
struct UpdateRequest;
}

namespace acquisition {

// The board's public key; without it no signature is read here.
inline constexpr const char* kPublicKeyPath = package::kPublicKeyPath;

// The caller's buffers, zero-filled by the caller; a short package leaves the
// rest of them as they were.
struct PackageHeadBuffers {
  char (&head_text)[package::kHeadTextSize];
  char (&compat_list)[package::kCompatListSize];
  unsigned char (&signed_digest)[package::kSignedDigestBufferSize];
};

// The package file that the head is read from: "/tmp/Program.bin" for tftp and
// ftp, the remote name itself for every other kind.
std::string HeadPackagePath(uint16_t trans_type, const char* remote_name);

// Fetches the package (FetchPackage), reads the head text and the compatible list,
// and, when the run is not a first pass or is check-only and "/.pub_key" exists,
// reads the digital signature and recovers the signed digest from it with that
// key (key_path: the board's key file; tests name another).
// 0; the code of FetchPackage; -3 open; -5 read; -2 memory; -1 signature.
int ReadPackageHead(uint16_t trans_type, uint16_t check_flag, uint16_t update_type, const char* remote_addr,
                    const char* user_name, const char* password, const char* remote_name, const char* cloud_url,
                    const PackageHeadBuffers& buffers, const char* key_path = package::kPublicKeyPath);

// The same with the values of a request.
int ReadPackageHead(const frame::UpdateRequest& request, const std::string& remote_name,
                    const PackageHeadBuffers& buffers, const char* key_path = package::kPublicKeyPath);

}  // namespace acquisition
