#include "package/aes_decrypt_tool.h"

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "frame/log.h"
#include "frame/status.h"
#include "package/decryption.h"
#include "package/record_cipher.h"
#include "platform/file_io.h"

namespace package {
namespace {

// Unsigned decimal digits only, at most the largest file offset.
bool ParseDecimal(const char* text, uint64_t* value) {
  if (text == nullptr || *text == '\0') return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  uint64_t result = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(*c - '0');
    // Tests before multiplying, so the result passes neither the limit nor 64 bits. With a limit
    // of 100, result 10 and digit 1 are refused (10 is above 99 / 10 = 9), while digit 0 is
    // accepted and gives 100.
    if (result > (kMax - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

void DecodeFailed() {
  frame::Console("DecodePara failed.\n");
}

}  // namespace

bool DecodeAesDecryptParameters(int argc, char* argv[], AesDecryptParameters* parameters) {
  // A word needs a successor to be looked at, so there is a value for each option; a lone last
  // word is ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    const char* word = argv[i];
    const char* value = argv[i + 1];
    if (std::strcmp(word, "-f") == 0 || std::strcmp(word, "-K") == 0) {
      // A cut path would name another file, which would then be decrypted in place.
      if (std::strlen(value) > kAesDecryptPathMax) return false;
      if (word[1] == 'f') {
        parameters->file = value;
      } else {
        parameters->key_file = value;
        parameters->have_key_file = true;
      }
    } else if (std::strcmp(word, "-s") == 0) {
      if (!ParseDecimal(value, &parameters->offset)) return false;
    } else if (std::strcmp(word, "-L") == 0) {
      if (!ParseDecimal(value, &parameters->length)) return false;
    } else if (std::strcmp(word, "-S") == 0) {
      // The interval is later narrowed to 32 bits, so a larger one is refused here.
      if (!ParseDecimal(value, &parameters->interval) || parameters->interval > std::numeric_limits<uint32_t>::max())
        return false;
    } else if (std::strcmp(word, "-p") == 0) {
      if (!ParseDecimal(value, &parameters->key_offset)) return false;
    } else {
      // Skips the extra step below, so the word after an unknown one is still tested as an option.
      continue;
    }
    ++i;  // the value is no option word
  }
  return true;
}

namespace {

// Reads the 64-byte key-factor block. A file that does not open fails with its
// console words; a short read fails without words.
frame::Status ReadKeyFactor(const AesDecryptParameters& parameters, KeyFactorBlock* block) {
  platform::UniqueFd fd = platform::OpenFile(parameters.key_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd) {
    return frame::Status::Failure(frame::kResultOpenFailed,
                                  frame::Printed("open file %s failed! \n", kKeyFactorFilePath));
  }
  if (platform::ReadFullyAt(fd.get(), block->data(), block->size(), parameters.key_offset) !=
      static_cast<ssize_t>(block->size())) {
    return frame::Status::Failure(frame::kResultReadFailed, "");
  }
  return {};
}

}  // namespace

int AesDecryptTool(int argc, char* argv[]) {
  if (argc != kAesDecryptWordCount) {
    DecodeFailed();
    return -1;
  }
  AesDecryptParameters parameters;
  if (!DecodeAesDecryptParameters(argc, argv, &parameters)) {
    DecodeFailed();
    return -1;
  }
  if (!parameters.have_key_file) return -1;

  KeyFactorBlock block{};
  const bool have_block = frame::ConsoleFailure(ReadKeyFactor(parameters, &block)) == 0;
  RecordKey key = BaseKeyOf(block);
  ClearKey(block.data(), block.size());
  if (!have_block) {
    ClearKey(key.data(), key.size());
    return -1;
  }

  platform::UniqueFd fd = platform::OpenFile(parameters.file.c_str(), O_RDWR | O_CLOEXEC);
  if (!fd) {
    ClearKey(key.data(), key.size());
    frame::Console("open file %s failed! \n", parameters.file.c_str());
    return -1;
  }
  uint64_t length = parameters.length;
  if (length == 0) {
    auto facts = platform::FactsOf(fd.get());
    if (!facts) {
      ClearKey(key.data(), key.size());
      return -1;
    }
    uint64_t size = facts->size;
    length = size > parameters.offset ? size - parameters.offset : 0;
  }
  if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - parameters.offset) {
    ClearKey(key.data(), key.size());
    DecodeFailed();
    return -1;
  }

  RangeOutcome outcome = TransformRange(fd.get(), parameters.offset, length, static_cast<uint32_t>(parameters.interval),
                                        key, CipherDirection::kDecrypt);
  ClearKey(key.data(), key.size());
  switch (outcome.status) {
    case RangeOutcome::Status::kDone:
      break;
    case RangeOutcome::Status::kSampleWriteFailed:
      frame::Console("write file %s failed! ulSampleWriteLen = %ld \n", parameters.file.c_str(),
                     static_cast<long>(outcome.written));
      return -1;
    case RangeOutcome::Status::kBlockWriteFailed:
      frame::Console("write file %s failed! ulWriteLen = %ld \n", parameters.file.c_str(),
                     static_cast<long>(outcome.written));
      return -1;
    case RangeOutcome::Status::kNoCipher:
    case RangeOutcome::Status::kCipherFailed:
    case RangeOutcome::Status::kReadFailed:
      return -1;
  }
  frame::Console("File %s dec completed. Total of %lld bytes were processed! \n", parameters.file.c_str(),
                 static_cast<long long>(length));
  return 0;
}

}  // namespace package
