#include "acquisition/transfers.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "build_config.h"
#include "crypto/crypto.h"
#include "frame/log.h"
#include "frame/progress_files.h"
#include "frame/run_state.h"
#include "frame/shell_quote.h"
#include "frame/shell_runner.h"
#include "frame/status.h"
#include "frame/update_request.h"
#include "frame/update_types.h"
#include "platform/file_io.h"
#include "platform/services.h"

namespace acquisition {
namespace {

using frame::kFetchedPackagePath;
using frame::kModuleUpdate;

constexpr const char* kCommandOutputLog = "/var/log/update.log";
// Schemes that a cloud URL and every redirect may use.
constexpr const char* kWebProtocols = "http,https";
constexpr const char* kSecureProtocols = "https";
// The folder of the fetched package (RAM on the device).
constexpr const char* kFetchedPackageFolder = "/tmp";

std::string Quoted(const char* value) {
  return frame::ShellQuote(value != nullptr ? value : "");
}

// Runs the client's command until it succeeds, at most kCommandAttempts times. The
// progress lines and each attempt's own failure are reported as they happen; the
// failure of the fetch has the words its caller reports.
frame::Status FetchWithCommand(const std::string& command, const std::string& shown) {
  UPD_REPORT_LINE(kModuleUpdate, "loading Program.bin....");
  UPD_LOG(kModuleUpdate, "loading cmd: %s\n", shown.c_str());
  for (int attempt = 0; attempt < kCommandAttempts; ++attempt) {
    // The client writes into a file of this process, never through a link planted
    // at the package's path (a failed attempt may have removed the file).
    if (platform::Files().ClaimFile(kFetchedPackagePath) != 0) {
      UPD_REPORT_LINE(kModuleUpdate, "Fail to open file");
    } else if (frame::RunShellCommand(command, shown) == 0) {
      UPD_REPORT_LINE(kModuleUpdate, "done!");
      return {};
    }
    platform::SystemClock().SleepSeconds(1);
  }
  // No file of a failed fetch is left for a later run to take as the package.
  platform::Files().RemoveFile(kFetchedPackagePath);
  return frame::Status::Failure(frame::kResultFailed, "load bin file failed! please try again!\n");
}

// ---- HTTP ----

bool IsHttpsUrl(const char* url) {
  return strncasecmp(url, "https:", 6) == 0;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

void SetDownloadStatus(uint32_t status) {
  frame::RunState& state = frame::TheRunState();
  std::lock_guard<std::mutex> lock(state.progress_mutex);
  state.download.status = status;
}

// The file of one HTTP download and what it may hold.
struct Download {
  FILE* file = nullptr;
  long long limit = -1;  // bytes that fit in the package's folder; -1: not known
  long long stored = 0;  // bytes written into the file by this download
  bool too_large = false;
  crypto::CertificateAddressCheck address_check;  // for each TLS connection's handshake
};

// Whether HTTPS servers named by an IP address need the tool's own name check: when
// libcurl runs on the TLS library of the tool's crypto and that library needs it.
bool WantsAddressCheck() {
  if (!crypto::CertificateAddressCheck::Needed()) return false;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr && info->ssl_version != nullptr && std::strncmp(info->ssl_version, "mbedTLS/", 8) == 0;
}

// The IP address a URL names its host by (4 or 16 bytes in `address`), or 0 for a
// host name.
std::size_t AddressOfUrlHost(const char* url, std::array<uint8_t, 16>* address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
    return 0;
  }
  std::string name(host);
  curl_free(host);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
    const std::size_t zone = name.find('%');
    if (zone != std::string::npos) name.resize(zone);
    return inet_pton(AF_INET6, name.c_str(), address->data()) == 1 ? 16 : 0;
  }
  return inet_pton(AF_INET, name.c_str(), address->data()) == 1 ? 4 : 0;
}

// libcurl's hook into each connection's TLS set-up: for a server named by an IP
// address (the URL of this connection, redirects followed), the address check.
CURLcode InstallAddressCheck(CURL* curl, void* tls_config, void* data) {
  char* url = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return CURLE_OK;
  std::array<uint8_t, 16> address{};
  const std::size_t size = AddressOfUrlHost(url, &address);
  if (size == 0) return CURLE_OK;  // a host name: the library's own check
  auto* download = static_cast<Download*>(data);
  return download->address_check.InstallInto(tls_config, std::span<const uint8_t>(address.data(), size))
             ? CURLE_OK
             : CURLE_SSL_CONNECT_ERROR;
}

size_t WritePackageData(char* data, size_t size, size_t count, void* stream) {
  Download* download = static_cast<Download*>(stream);
  FILE* file = download->file;
  // What does not fit in "/tmp" (RAM) ends the download instead of filling it.
  const long long block = static_cast<long long>(size * count);
  if (download->limit >= 0 && download->stored + block > download->limit) {
    download->too_large = true;
    return 0;
  }
  errno = 0;
  size_t written = std::fwrite(data, size, count, file);
  download->stored += static_cast<long long>(written * size);
  // The other files of "/tmp" grow too: a full file system is the same failure.
  if (written < count && (errno == ENOSPC || errno == EFBIG)) download->too_large = true;
  std::fflush(file);
  platform::SystemClock().SleepMillis(1);
  // libcurl passes size 1, so items and bytes are the same count; anything short
  // of the block ends the attempt with a write error.
  return written * size;
}

int ReportTransferProgress(void* /*unused*/, curl_off_t total, curl_off_t received, curl_off_t /*up_total*/,
                           curl_off_t /*up_now*/) {
  frame::RunState& state = frame::TheRunState();
  {
    std::lock_guard<std::mutex> lock(state.progress_mutex);
    state.download.total = static_cast<double>(total);
    state.download.received = static_cast<double>(received);
    state.download.status = frame::kDownloadRunning;
    state.download.rate =
        state.download.total > 0 ? static_cast<uint32_t>(state.download.received * 100 / state.download.total) : 0;
  }
  frame::WriteDownloadStatus();
  return 0;
}

// Sets every option of the download; the first one that libcurl refuses is
// returned (with its name), CURLE_OK when all were set. The transfer relies on each
// of them (the web-only schemes and the certificate check above all), so a refused
// option fails the transfer instead of being left out.
CURLcode SetOptions(CURL* curl, const char* url, Download* download, const char** refused) {
  struct Step {
    const char* name;
    CURLcode result;
  };
  // Only web schemes, for the URL and for every redirect: a file:// or other URL
  // fails as a transfer failure. An https request stays on https: a redirect to
  // plain http (where anyone on the way could answer) fails the same way.
  const char* protocols = IsHttpsUrl(url) ? kSecureProtocols : kWebProtocols;
  const bool address_check = WantsAddressCheck();
  const Step steps[] = {
      {"CURLOPT_URL", curl_easy_setopt(curl, CURLOPT_URL, url)},
      {"CURLOPT_PROTOCOLS_STR", curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols)},
      {"CURLOPT_REDIR_PROTOCOLS_STR", curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols)},
      // A length announced beyond what fits is refused before any byte is stored.
      {"CURLOPT_MAXFILESIZE_LARGE", download->limit >= 0 ? curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                                                                            static_cast<curl_off_t>(download->limit))
                                                         : CURLE_OK},
      {"CURLOPT_SSL_VERIFYPEER", curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L)},
      // TLS 1.2 at least, whatever the TLS library would allow by itself (mbed TLS
      // 2.28 still speaks 1.0 and 1.1).
      {"CURLOPT_SSLVERSION", curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))},
      {"CURLOPT_CAINFO",
       build_config::kCaBundle[0] != '\0' ? curl_easy_setopt(curl, CURLOPT_CAINFO, build_config::kCaBundle) : CURLE_OK},
      // A server named by an IP address is matched against the addresses its
      // certificate holds (mbed TLS matches DNS names only).
      {"CURLOPT_SSL_CTX_FUNCTION",
       address_check ? curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, InstallAddressCheck) : CURLE_OK},
      {"CURLOPT_SSL_CTX_DATA", address_check ? curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, download) : CURLE_OK},
      {"CURLOPT_WRITEFUNCTION", curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WritePackageData)},
      {"CURLOPT_NOSIGNAL", curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L)},
      {"CURLOPT_LOW_SPEED_LIMIT", curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond)},
      {"CURLOPT_LOW_SPEED_TIME", curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds)},
      {"CURLOPT_WRITEDATA", curl_easy_setopt(curl, CURLOPT_WRITEDATA, download)},
      {"CURLOPT_NOPROGRESS", curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L)},
      {"CURLOPT_XFERINFOFUNCTION", curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ReportTransferProgress)},
      {"CURLOPT_XFERINFODATA", curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr)},
      {"CURLOPT_FOLLOWLOCATION", curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L)},
      {"CURLOPT_MAXREDIRS", curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects)},
  };
  for (const Step& step : steps) {
    if (step.result != CURLE_OK) {
      *refused = step.name;
      return step.result;
    }
  }
  return CURLE_OK;
}

// A final response that is not a success (an error page, a captive portal) is no
// package, whatever its length.
bool SuccessStatus(long response) {
  return response >= 200 && response < 300;
}

// The HTTP download of a cloud package. The diagnostics of each attempt (and of an
// option libcurl refuses) are reported as they happen; the failure of the download
// has its words (ReportDownloadFailure) and code (kFetch*, or kResultFailed).
frame::Status FetchByHttp(const char* cloud_url) {
  // Every download starts afresh: a package file that is already there (left by an
  // earlier run, a check say, or put there by someone else) is never taken for the
  // package this request names.
  int code = frame::InitDownloadStatus();
  if (code != 0) return frame::Status::Failure(code, "failed to init download stat");
  {
    frame::RunState& state = frame::TheRunState();
    std::lock_guard<std::mutex> lock(state.progress_mutex);
    frame::CopyBounded(state.download.url, cloud_url);
    frame::CopyBounded(state.download.file, kFetchedPackagePath);
  }

  // Written into a file of this process, never through a link planted at the path.
  platform::UniqueFd created(platform::OpenCreatedFile(kFetchedPackagePath, O_WRONLY | O_TRUNC, 0666));
  platform::UniqueFile file = platform::StreamOf(&created, "wb");
  if (!file) return frame::Status::Failure(frame::kResultFailed, "Fail to open file\n");
  // Every block goes straight to the file.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  Download download;
  download.file = file.get();
  // What fits: the free space of the package's folder, measured once the package
  // file of an earlier run is gone.
  download.limit = platform::FreeBytesAt(kFetchedPackageFolder);

  auto global = std::make_unique<CurlGlobal>();
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    file.reset();
    return frame::Status::Failure(frame::kResultFailed, "NULL pointer");
  }
  const char* refused = nullptr;
  CURLcode result = SetOptions(curl.get(), cloud_url, &download, &refused);
  if (result != CURLE_OK) {
    UPD_REPORT(kModuleUpdate, "Fail to set %s, err:%d\n", refused, static_cast<int>(result));
  }

  curl_off_t resume_offset = 0;
  // One limit for the whole transfer, resumed attempts included.
  const auto started = std::chrono::steady_clock::now();
  bool out_of_time = false;
  // (An option that could not be set goes straight to the failed transfer.)
  for (const bool options_set = result == CURLE_OK; options_set;) {
    const curl_off_t attempt_start = resume_offset;
    const long elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    if (elapsed >= kTransferTimeLimitSeconds) {
      out_of_time = true;
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kTransferTimeLimitSeconds - elapsed);
    result = curl_easy_perform(curl.get());
    long response = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response);
    if (result != CURLE_OK || response != 200) {
      UPD_REPORT(kModuleUpdate, "Http breakpoint transmission fails. err is %d/%d\n", static_cast<int>(result),
                 static_cast<int>(response));
    }
    curl_off_t announced = -1;
    curl_off_t received = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    curl_easy_getinfo(curl.get(), CURLINFO_SIZE_DOWNLOAD_T, &received);
    resume_offset += received;
    curl_easy_setopt(curl.get(), CURLOPT_RESUME_FROM_LARGE, resume_offset);

    if (result == CURLE_OPERATION_TIMEDOUT) {
      // A stall after some progress: the next attempt continues where this one
      // stopped and appends to the same open file (unless the transfer's own time
      // is up).
      if (received >= 1 && received != announced && SuccessStatus(response)) continue;
      break;
    }
    if (result == CURLE_FILESIZE_EXCEEDED) download.too_large = true;
    if (result != CURLE_OK) break;

    curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // A resumed attempt announces only the rest of the package: the package is the
    // part received before it plus that rest.
    const curl_off_t package_length = announced < 0 ? announced : attempt_start + announced;
    if (package_length >= kMinimumPackageLength && !SuccessStatus(response)) {
      // An error page long enough to pass for a package (a short one is too small
      // below): the transfer failed.
      result = CURLE_HTTP_RETURNED_ERROR;
      break;
    }
    if (package_length >= kMinimumPackageLength) {
      SetDownloadStatus(frame::kDownloadRunning);
      curl.reset();
      global.reset();
      file.reset();
      return {};
    }
    SetDownloadStatus(frame::kDownloadTooSmall);
    frame::WriteDownloadStatus();
    curl.reset();
    global.reset();
    file.reset();
    return frame::Status::Failure(kFetchTooSmall, "File too small, maybe no file on website.");
  }

  curl.reset();
  global.reset();
  SetDownloadStatus(frame::kDownloadFailed);
  file.reset();
  frame::WriteDownloadStatus();
  frame::RunShellCommand("rm -rf /tmp/Program.bin /tmp/download_stat.log");
  if (download.too_large) {
    return frame::Status::Failure(kFetchTooLarge,
                                  frame::Printed("Package does not fit in %s (%lld bytes free), nothing kept.\n",
                                                 kFetchedPackageFolder, download.limit));
  }
  std::string words;
  if (out_of_time || result == CURLE_OPERATION_TIMEDOUT) {
    const long elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    if (elapsed >= kTransferTimeLimitSeconds) {
      words = frame::Printed("Transfer took longer than %ld seconds.\n", kTransferTimeLimitSeconds);
    }
  }
  words += frame::Printed("Fail to call curl_easy_perform, err:%d", static_cast<int>(result));
  return frame::Status::Failure(kFetchTransferFailed, words);
}

}  // namespace

int ReportDownloadFailure(const frame::Status& failure) {
  const std::string& words = failure.words();
  for (std::size_t at = 0; at < words.size();) {
    const std::size_t end = std::min(words.find('\n', at), words.size() - 1) + 1;
    UPD_REPORT(kModuleUpdate, "%s", words.substr(at, end - at).c_str());
    at = end;
  }
  UPD_REPORT_LINE(kModuleUpdate, "download version failed.");
  UPD_REPORT_LINE(kModuleUpdate, "Get remote bin file failed.");
  return failure.code();
}

std::string TftpCommandLine(const char* remote_addr, const char* remote_name) {
  std::string line = "mkdir -p /tmp; tftp -g -r ";
  line += Quoted(remote_name);
  line += " -l ";
  line += kFetchedPackagePath;
  line += ' ';
  line += Quoted(remote_addr);
  line += " -b " + std::to_string(kTftpBlockSize);
  line += " 2>>";
  line += kCommandOutputLog;
  return line;
}

std::string FtpCommandLine(const char* remote_addr, const char* user_name, const char* password,
                           const char* remote_name, bool masked) {
  std::string line = "mkdir -p /tmp; ftpget -u ";
  line += Quoted(user_name);
  line += " -p ";
  line += masked ? std::string(kPasswordMask) : Quoted(password);
  // "--": a server path that begins with "-" is a path, not an option of ftpget.
  line += " -- ";
  line += Quoted(remote_addr);
  line += ' ';
  line += kFetchedPackagePath;
  line += ' ';
  line += Quoted(remote_name);
  line += " 2>>";
  line += kCommandOutputLog;
  return line;
}

int FetchPackage(uint16_t trans_type, const char* remote_addr, const char* user_name, const char* password,
                 const char* remote_name, const char* cloud_url) {
  switch (trans_type) {
    case frame::kTransTftp:
    case frame::kTransTftpAlt: {
      std::string command = TftpCommandLine(remote_addr, remote_name);
      return frame::ReportFailure(kModuleUpdate, __LINE__, FetchWithCommand(command, command));
    }
    case frame::kTransFtp:
      return frame::ReportFailure(
          kModuleUpdate, __LINE__,
          FetchWithCommand(FtpCommandLine(remote_addr, user_name, password, remote_name, false),
                           FtpCommandLine(remote_addr, user_name, password, remote_name, true)));
    case frame::kTransCloud:
      if (const frame::Status fetched = FetchByHttp(cloud_url != nullptr ? cloud_url : ""); !fetched.ok()) {
        return ReportDownloadFailure(fetched);
      }
      return 0;
    default:
      // No transfer, or a local package.
      return 0;
  }
}

int FetchPackage(const frame::UpdateRequest& request, const std::string& remote_name) {
  return FetchPackage(request.TransType, request.RemoteAddr, request.UserName, request.Password, remote_name.c_str(),
                      request.CloudUrl);
}

}  // namespace acquisition
