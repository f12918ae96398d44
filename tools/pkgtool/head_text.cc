#include "head_text.h"

#include <cstring>

#include "package/package_layout.h"
#include "versions/update_validity.h"

namespace pkgtool {
namespace {

// Without a zero byte the whole buffer is the text, so a completely filled field is read without
// running past its end.
std::string TextOf(const unsigned char* data, std::size_t size) {
  const void* end = std::memchr(data, 0, size);
  std::size_t length = end != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(end) - data) : size;
  return std::string(reinterpret_cast<const char*>(data), length);
}

// There is one more part than there are separators: "a$b$" gives "a", "b" and "", and an empty
// text gives one empty part. Both parsers have to allow for that last part.
std::vector<std::string> SplitDollar(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find('$', start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string CheckField(const char* what, const std::string& value, std::size_t limit) {
  if (value.size() > limit) {
    return std::string(what) + " has " + std::to_string(value.size()) + " characters, more than its " +
           std::to_string(limit);
  }
  if (value.find('$') != std::string::npos) return std::string(what) + " must not contain \"$\"";
  // TextOf stops at the first zero byte, so one inside a field would hide the fields after it.
  if (value.find('\0') != std::string::npos) return std::string(what) + " must not contain a zero byte";
  return "";
}

}  // namespace

// package_crc is not examined, because ComposeHeadText writes its own argument in that place. The
// first problem found is returned.
std::string CheckHeadFields(const HeadFields& f) {
  const struct {
    const char* what;
    const std::string& value;
    std::size_t limit;
  } fields[] = {{"inner version", f.inner_version, kInnerVersionLimit},
                {"aux text", f.aux_text, kAuxTextLimit},
                {"public version", f.pub_version, kPubVersionLimit},
                {"key text", f.key_text, kKeyTextLimit},
                {"marker", f.marker, kMarkerLimit}};
  for (const auto& field : fields) {
    std::string problem = CheckField(field.what, field.value, field.limit);
    if (!problem.empty()) return problem;
  }
  // Six fields, six "$", a CRC of up to 10 digits and the terminating zero.
  const std::size_t length = f.inner_version.size() + f.aux_text.size() + f.pub_version.size() + kPackageCrcLimit +
                             f.key_text.size() + f.marker.size() + 6;
  // Fields within their own limits can still be too long together: the limits add up to 442, and
  // the separators make it 448. One byte of the head is reserved for the terminating zero.
  if (length > package::kHeadTextSize - 1) {
    return "head text would have " + std::to_string(length) + " characters, more than the " +
           std::to_string(package::kHeadTextSize - 1) + " of the head";
  }
  return "";
}

std::string CheckBoardList(const std::vector<std::string>& boards) {
  if (boards.size() > kBoardListLimit) {
    return std::to_string(boards.size()) + " compatible boards, a board examines only " +
           std::to_string(kBoardListLimit);
  }
  for (const std::string& board : boards) {
    // An empty name would vanish on reading, since a list holding just one composes to the same
    // text as no boards.
    if (board.empty()) return "empty board name";
    std::string problem = CheckField(("board \"" + board + "\"").c_str(), board, kBoardTypeLimit);
    if (!problem.empty()) return problem + " (a board compares only the first 19)";
  }
  // The separators count as well: 64 names of 19 characters and 63 "$" make 1279.
  const std::string text = ComposeBoardList(boards);
  if (text.size() > package::kCompatListSize - 1) {
    return "compatible-board list has " + std::to_string(text.size()) + " characters, more than " +
           std::to_string(package::kCompatListSize - 1);
  }
  return "";
}

// The fields' own package_crc is ignored. Version "1.0", aux "x", public "2.0", CRC 7, key "k" and
// marker "ECI" give "1.0$x$2.0$7$k$ECI$".
std::string ComposeHeadText(const HeadFields& f, uint32_t package_crc) {
  std::string text;
  for (const std::string* field : {&f.inner_version, &f.aux_text, &f.pub_version}) text += *field + "$";
  text += std::to_string(package_crc) + "$";
  text += f.key_text + "$";
  text += f.marker + "$";
  return text;
}

std::string ComposeBoardList(const std::vector<std::string>& boards) {
  std::string text;
  for (std::size_t i = 0; i < boards.size(); ++i) {
    if (i > 0) text += "$";
    text += boards[i];
  }
  return text;
}

HeadFields ParseHeadText(const unsigned char* head_text, std::size_t size) {
  // The board's own split, on a copy (it cuts the text in place).
  std::vector<char> text(head_text, head_text + size);
  const versions::HeadFields board = versions::SplitHeadText(text);
  HeadFields f;
  f.inner_version = board.InnerVersion;
  f.aux_text = board.AuxText;
  f.pub_version = board.PubVersion;
  f.package_crc = board.PackageCrc;
  f.key_text = board.KeyText;
  f.marker = board.EncryptionMarker;
  return f;
}

uint32_t PackageCrcOf(const HeadFields& fields) {
  // The leading digits, in 32-bit arithmetic, as the board's validity check reads them.
  uint32_t value = 0;
  // Reading stops at the first non-digit, so "12a3" gives 12 and an empty field gives 0. Larger
  // numbers wrap: "4294967296" gives 0.
  for (char c : fields.package_crc) {
    if (c < '0' || c > '9') break;
    value = value * 10U + static_cast<uint32_t>(c - '0');
  }
  return value;
}

std::vector<std::string> ParseBoardList(const unsigned char* list, std::size_t size) {
  std::vector<std::string> boards = SplitDollar(TextOf(list, size));
  if (boards.size() > kBoardListLimit) boards.resize(kBoardListLimit);
  for (std::string& board : boards) board = board.substr(0, kBoardTypeLimit);
  // An empty list text splits into one empty part, which means no boards. Empty entries between
  // others, as in "a$$b", are kept.
  if (boards.size() == 1 && boards[0].empty()) boards.clear();
  return boards;
}

}  // namespace pkgtool
