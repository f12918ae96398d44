#include "package_output.h"

#include "package/integrity.h"
#include "package/signature.h"

namespace pkgtool {

std::string CrcLine(const CrcStatus& crc) {
  if (crc.code == frame::kResultOpenFailed) return "failed (the package cannot be opened)";
  std::string line = crc.ok() ? "ok" : "MISMATCH";
  line += " (head " + std::to_string(crc.expected);
  if (crc.computed_known) line += ", computed " + std::to_string(crc.computed);
  if (!crc.ok() && !crc.computed_known) line += ", the package cannot be read";
  return line + ")";
}

void WriteSignatureJson(JsonWriter& json, const SignatureStatus& signature) {
  json.Key("signature").BeginObject();
  json.Field("status", std::string(SignatureStateName(signature.state)));
  json.Field("block_empty", signature.block_empty);
  json.Field("format", std::string(package::SignatureFormatName(signature.format)));
  json.Field("board_accepts", signature.board_accepts);
  json.Field("detail", signature.detail);
  json.EndObject();
}

void WriteCrcJson(JsonWriter& json, const CrcStatus& crc) {
  json.Key("crc").BeginObject();
  json.Field("ok", crc.ok());
  json.Field("expected", static_cast<uint64_t>(crc.expected));
  json.Key("computed");
  if (crc.computed_known) {
    json.Number(crc.computed);
  } else {
    json.Null();
  }
  json.EndObject();
}

}  // namespace pkgtool
