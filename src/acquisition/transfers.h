#pragma once
// Fetching a firmware package into "/tmp/Program.bin": tftp and ftp through the
// device's busybox clients, HTTP and HTTPS through libcurl with resumption after
// stalls. Local requests fetch nothing.

#include <cstdint>
#include <string>

#include "frame/result_code.h"
#include "frame/status.h"

namespace frame {
struct UpdateRequest;
}

namespace acquisition {

inline constexpr int kFetchTooSmall = 2;
inline constexpr int kFetchTransferFailed = 4;
// The HTTP package does not fit in the free space of "/tmp".
inline constexpr int kFetchTooLarge = 3;

// Announced lengths below this are taken as "no package on the web site".
inline constexpr long long kMinimumPackageLength = 10240;
// tftp block size.
inline constexpr int kTftpBlockSize = 8192;
// Attempts of a tftp or ftp command, one second apart.
inline constexpr int kCommandAttempts = 3;
// Stall limit of an HTTP attempt: below 1 byte per second for 30 seconds.
inline constexpr long kStallBytesPerSecond = 1;
inline constexpr long kStallSeconds = 30;
inline constexpr long kMaxRedirects = 3;
// Time limit of a whole HTTP transfer, its resumed attempts included.
inline constexpr long kTransferTimeLimitSeconds = 3600;

// What appears in log lines in place of the ftp password.
inline constexpr const char* kPasswordMask = "******";

// Shell command lines of the tftp and ftp transfers. Every value is one
// shell-quoted argument. With `masked` the password is replaced by the mask: the
// form that log lines show.
std::string TftpCommandLine(const char* remote_addr, const char* remote_name);
std::string FtpCommandLine(const char* remote_addr, const char* user_name, const char* password,
                           const char* remote_name, bool masked);

// Fetches remote_name (tftp, ftp) or cloud_url (cloud) into "/tmp/Program.bin".
// 0 when fetched or nothing had to be fetched (kinds 2 and 3); -1, -3, -6, 2, 3
// (too large for "/tmp") or 4 otherwise. A cloud package is always downloaded
// afresh, whatever stands at "/tmp/Program.bin" before.
int FetchPackage(uint16_t trans_type, const char* remote_addr, const char* user_name, const char* password,
                 const char* remote_name, const char* cloud_url);

// The same with the transfer values of a request.
int FetchPackage(const frame::UpdateRequest& request, const std::string& remote_name);

// The report of a failed HTTP download: the failure's words, one log line and
// console copy for each message they hold (a message ends after its line end; the
// last one may have none), then "download version failed." and "Get remote bin
// file failed.". Gives the failure's code.
int ReportDownloadFailure(const frame::Status& failure);

}  // namespace acquisition
