#include "frame/update_request.h"

#include <cstdio>
#include <string_view>

#include "build_config.h"
#include "frame/device_profile.h"
#include "frame/update_types.h"

namespace frame {
namespace {

struct CountRule {
  const char* word;
  int min;
  int max;  // 0: no upper limit
};

// Argument counts (program name included) that the first argument requires.
constexpr CountRule kCountRules[] = {
    {"-tftp", 4, 10}, {"-ftp", 4, 14}, {"-web", 3, 0}, {"-local", 3, 0}, {"-mycloud", 4, 10}, {"-fix", 3, 3},
};

struct ComponentWord {
  const char* word;
  uint32_t type;
};

constexpr ComponentWord kComponentWords[] = {
    {"uImage", kTypeKernel},
    {"program", kTypeProgram},
    {"program.img", kTypeProgram},
    {"u-boot", kTypeBootLoader},
    {"u-boot.bin", kTypeBootLoader},
    {"uboot", kTypeBootLoader},
    {"config", kTypeConfig},
    {"config.img", kTypeConfig},
    {"activex", kTypeActivex},
    {"activex.img", kTypeActivex},
    {"slaveuboot", kTypeSlaveBootLoader},
    {"slavekernel", kTypeSlaveKernel},
    {"slaveprogram", kTypeSlaveProgram},
    {"tvconfig", kTypeTvConfig},
    {"tvconfig.img", kTypeTvConfig},
    {"all", kTypeAll},
};

struct TypeWord {
  uint32_t type;
  const char* word;
};

// The trailing space belongs to each word, so encoders can append words back to back. Row order is
// the output order of AppendComponentWords.
constexpr TypeWord kTypeWords[] = {
    {kTypeKernel, "uImage "},           {kTypeProgram, "program "},           {kTypeBootLoader, "uboot "},
    {kTypeConfig, "config "},           {kTypeActivex, "activex "},           {kTypeSlaveBootLoader, "slaveuboot "},
    {kTypeSlaveKernel, "slavekernel "}, {kTypeSlaveProgram, "slaveprogram "}, {kTypeAll, "all "},
};

bool Is(std::string_view word, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (word == name) return true;
  }
  return false;
}

// Appends one unrecognised word and a space. A word that does not fit is never
// cut: appending stops at the word boundary and later words are dropped too.
void AppendExtraWord(ExtraWords* extra, std::string_view word) {
  if (extra->overflowed) return;
  std::size_t used = std::strlen(extra->text);
  // The last byte stays zero as the terminator, so 511 bytes are usable: with 500 used, a
  // 10-character word and its space end exactly at 511 and fit, while 11 characters set the
  // overflow mark.
  if (used + word.size() + 1 > kExtraWordsSize - 1) {
    extra->overflowed = true;
    return;
  }
  // No terminator is written here, so the text must be zero-filled before the first word is
  // appended.
  std::memcpy(extra->text + used, word.data(), word.size());
  extra->text[used + word.size()] = ' ';
}

}  // namespace

// An unrecognised word or a lacking value does not stop the loop, so the request still holds
// everything that was recognised. A failed count rule returns earlier, with just the defaults set.
// Words are added to extra, which is not cleared here.
int ParseUpdateRequest(int argc, const char* const argv[], UpdateRequest* request, ExtraWords* extra) {
  *request = UpdateRequest{};
  // Mode 0 is the inner-version report, so the zeroed request needs an explicit default.
  request->InfoMode = kInfoUsage;
  request->RebootFlag = 1;
  CopyBounded(request->UserName, build_config::kDefaultFtpUser);
  CopyBounded(request->Password, build_config::kDefaultFtpPassword);

  if (argc >= 2 && argv[1] != nullptr) {
    // Only the first argument selects a rule. "-fix" has one but no branch below, so it ends up
    // among the extra words and makes the result -1.
    for (const CountRule& rule : kCountRules) {
      if (std::strcmp(argv[1], rule.word) != 0) continue;
      if (argc < rule.min || (rule.max != 0 && argc > rule.max)) return -1;
      break;
    }
  }

  const uint32_t supported = CurrentProfile().supported_types;
  bool first_pass = true;
  int result = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view word(argv[i]);
    // A value-taking word as the last argument has no value: the request is not
    // fully recognised, and the run takes the positional path.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        result = -1;
        return nullptr;
      }
      // Moving i on keeps the value from being read as a word itself, even when it starts with a
      // dash or equals a component name.
      return argv[++i];
    };

    if (Is(word, {"-version", "-ver", "-v"})) {
      request->UpdateType = 0;
      request->InfoMode = kInfoVersion;
      first_pass = false;
    } else if (Is(word, {"-i", "-innerversion"})) {
      request->UpdateType = 0;
      request->InfoMode = kInfoInnerVersion;
      first_pass = false;
    } else if (Is(word, {"-d", "-debug"})) {
      request->DebugFlag = 1;
    } else if (Is(word, {"-help", "-h"})) {
      request->UpdateType = 0;
      request->InfoMode = kInfoUsage;
      first_pass = false;
    } else if (word == "-tftp") {
      request->TransType = kTransTftp;
      if (const char* v = value()) CopyBounded(request->RemoteAddr, v);
    } else if (word == "-ftp") {
      request->TransType = kTransFtp;
      if (const char* v = value()) CopyBounded(request->RemoteAddr, v);
    } else if (word == "-local") {
      request->TransType = kTransLocal;
      // Sets the flag again, so a "-wait" before "-local PATH" is undone and one after it holds.
      request->RebootFlag = 1;
      request->PathFlag = 1;
      if (const char* v = value()) CopyBounded(request->LocalPath, v);
    } else if (word == "-mycloud") {
      request->TransType = kTransCloud;
      if (const char* v = value()) CopyBounded(request->CloudUrl, v);
    } else if (Is(word, {"-check", "-c"})) {
      request->CheckFlag = 1;
    } else if (Is(word, {"-reboot", "-r"})) {
      request->RebootFlag = 1;
    } else if (Is(word, {"-wait", "-w"})) {
      request->RebootFlag = 0;
    } else if (Is(word, {"-force", "-f"})) {
      request->ForceFlag = 1;
    } else if (Is(word, {"-path", "-P"})) {
      request->PathFlag = 1;
      if (const char* v = value()) CopyBounded(request->LocalPath, v);
    } else if (word == "-loop") {
      first_pass = false;
    } else if (Is(word, {"-u", "-username"})) {
      if (const char* v = value()) CopyBounded(request->UserName, v);
    } else if (Is(word, {"-p", "-password"})) {
      if (const char* v = value()) CopyBounded(request->Password, v);
    } else if (Is(word, {"0", "1"})) {
      // accepted, no effect
    } else {
      bool component = false;
      for (const ComponentWord& entry : kComponentWords) {
        if (word == entry.word) {
          // A component this board lacks adds no bit yet counts as recognised: "slaveuboot"
          // (0x100) on a board without that type leaves the mask unchanged and the result 0.
          request->UpdateType = static_cast<uint16_t>(request->UpdateType | (entry.type & supported));
          component = true;
          break;
        }
      }
      if (!component) {
        AppendExtraWord(extra, word);
        result = -1;
      }
    }
  }
  // Added after the loop, because the version and help words zero the type and "-loop" may come
  // last. A plain "all" on a board with the full set becomes 0xe3.
  if (first_pass) request->UpdateType = static_cast<uint16_t>(request->UpdateType | kTypeFirstPass);
  return result;
}

void PrintUsage() {
  const uint32_t supported = CurrentProfile().supported_types;
  std::printf("Update %s\n\n", build_config::kToolVersion);
  std::printf("update software of device.\n\n");
  std::printf("Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n");
  std::printf("Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n");
  std::printf("PROTOCOL:\n");
  std::printf("        -tftp           load remote file with tftp protocol\n");
  std::printf("        -ftp            load remote file with  ftp protocol\n");
  std::printf("        -local          load file from local path\n");
  std::printf("        -mycloud        load file from cloud\n");
  std::printf("FILE:\n");
  std::printf("        all             update uImage, program and webctrl of device\n");
  std::printf("        uImage          update uImage  of device\n");
  std::printf("        program         update program of device\n");
  std::printf("        config          update config of device\n");
  std::printf("        u-boot          update u-boot  of device\n");
  std::printf("        activex         update activex and logo of device\n");
  if (supported & kTypeSlaveBootLoader) std::printf("        slaveuboot      update slave uboot of device\n");
  if (supported & kTypeSlaveKernel) std::printf("        slavekernel     update slave kernel of device\n");
  if (supported & kTypeSlaveProgram) std::printf("        slaveprogram    update slave program of device\n");
  std::printf("OPTION:\n");
  std::printf("        -username ftp username to be used\n");
  std::printf("        -password ftp password to be used\n");
  std::printf("        -reboot   reboot  device after update\n");
  std::printf("        -wait     not reboot device after update\n");
  std::printf("        -force    force update and ignore version\n");
  std::printf("        -path     path of files in tftp or ftp server\n");
  std::printf("        -help     print help\n");
}

// Encodes one type, not a mask of several: a value that equals no table row, such as 0x3 on a
// board with all of 0xa3, gives "all " when fallback_flag is 0 and nothing otherwise.
void AppendTypeWord(uint32_t type, int fallback_flag, std::string* text) {
  // "all" on a board without some component of 0xa3 is that board's full set:
  // it is encoded as "all" again, not dropped.
  if (type != 0 && type != kTypeAll && type == (CurrentProfile().supported_types & kTypeAll)) {
    *text += "all ";
    return;
  }
  for (const TypeWord& entry : kTypeWords) {
    if (entry.type == type) {
      *text += entry.word;
      return;
    }
  }
  if (fallback_flag == 0) *text += "all ";
}

void AppendForceReboot(uint16_t force, uint16_t reboot, std::string* text) {
  if (force == 1) *text += " -f";
  *text += reboot == 1 ? " -r" : " -w";
}

std::string ComponentWordList() {
  std::string list;
  for (const ComponentWord& entry : kComponentWords) list += (list.empty() ? "" : ", ") + std::string(entry.word);
  return list;
}

void AppendComponentWords(uint32_t type, std::string* text) {
  const uint32_t full_set = CurrentProfile().supported_types & kTypeAll;
  // Mask 0xa7 on a board with the full set gives "all uboot ". A zero full_set must be excluded
  // because every mask would contain it.
  if (full_set != 0 && (type & full_set) == full_set) {
    *text += "all ";
    // Removes the covered bits, or kernel, program and activex would be named a second time.
    type &= ~full_set;
  }
  for (const TypeWord& entry : kTypeWords) {
    // The "all" row shares bits with single components, so a bit test against it would match a
    // lone kernel.
    if (entry.type != kTypeAll && (type & entry.type) != 0) *text += entry.word;
  }
  // The TV configuration has a word of its own only here: the group encoder
  // leaves it to "all".
  if ((type & kTypeTvConfig) != 0) *text += "tvconfig ";
}

void BuildRelaunchWords(const UpdateRequest& request, const ExtraWords& extra, std::string* text) {
  // The relaunched tool is asked for exactly what this request asked for: every
  // component and, for a check, the check itself (without it a check would become
  // an update that writes flash and reboots).
  AppendComponentWords(request.UpdateType & ~kTypeFirstPass, text);
  if (request.CheckFlag == 1) *text += "-check ";
  if (request.ForceFlag == 1) *text += "-f ";
  if (request.RebootFlag == 0) *text += "-w ";
  *text += extra.text;
}

PackageNames MakePackageNames(const UpdateRequest& request) {
  PackageNames names;
  if (request.TransType == kTransCloud) {
    // The download always lands in the fetched package's file, and the run reads
    // and installs that file, "-path" or not.
    names.remote = kFetchedPackagePath;
    names.local = kFetchedPackagePath;
  } else if (request.PathFlag == 1) {
    names.remote = std::string(request.LocalPath) + "/" + kPackageName;
    if (names.remote.size() > 511) names.remote.resize(511);
    // A fetched package is read from the fixed temporary path, a local one in place: "-tftp HOST
    // -path fw" gives remote fw/Program.bin and local /tmp/Program.bin, while "-local /mnt" gives
    // /mnt/Program.bin for both.
    names.local = IsTftpOrFtp(request.TransType) ? kFetchedPackagePath : names.remote;
  } else {
    names.remote = request.TransType == kTransCloud ? kFetchedPackagePath : kPackageName;
    names.local = kFetchedPackagePath;
  }
  return names;
}

}  // namespace frame
