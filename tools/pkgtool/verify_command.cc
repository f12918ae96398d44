// pkgtool verify: the board's CRC and signature checks on a package.

#include <string>
#include <vector>

#include "cli_commands.h"
#include "head_text.h"
#include "json_writer.h"
#include "package/package_layout.h"
#include "package/signature.h"
#include "package_check.h"
#include "package_output.h"

namespace pkgtool {

namespace {

// Accepted, refused, or accepted with the signature left unchecked (no key given).
const char* VerdictLine(bool ok, const SignatureStatus& signature) {
  if (!ok) return "package REFUSED";
  if (signature.state != SignatureState::kNotChecked) return "package accepted";
  return signature.block_empty ? "package accepted on its CRC alone (unsigned)"
                               : "package accepted on its CRC alone: the signature was NOT checked (give --key)";
}

}  // namespace

int VerifyCommand(const ParsedArgs& args, FILE* out) {
  const std::string path = OnePackage(args);
  ApplyThreads(args);
  CheckKeyOption(args);
  std::vector<unsigned char> head;
  uint64_t size = 0;
  std::string error;
  if (!ReadHead(path, &head, &size, &error)) throw UsageError(error);
  const HeadFields fields = ParseHeadText(head.data() + package::kHeadTextOffset, package::kHeadTextSize);
  const CheckStatus checked = CheckPackage(path, PackageCrcOf(fields), head, args.Get("--key"));
  const CrcStatus& crc = checked.crc;
  const SignatureStatus& signature = checked.signature;
  const bool signature_ok = signature.state == SignatureState::kValid || signature.state == SignatureState::kNotChecked;
  const bool ok = crc.ok() && signature_ok;
  if (signature.state == SignatureState::kValid && !signature.board_accepts) {
    std::fprintf(args.err,
                 "pkgtool verify: warning: signed in the old fold format, which can be forged: boards refuse it "
                 "unless built with the migration option; sign it again (pkgtool sign)\n");
  }
  if (args.Has("--json")) {
    JsonWriter json;
    json.BeginObject();
    json.Field("path", path);
    json.Field("ok", ok);
    WriteCrcJson(json, crc);
    WriteSignatureJson(json, signature);
    json.EndObject();
    std::fputs(json.text().c_str(), out);
  } else {
    std::fprintf(out, "crc: %s\n", CrcLine(crc).c_str());
    std::fprintf(out, "signature: %s, format %s (%s)\n", SignatureStateName(signature.state),
                 package::SignatureFormatName(signature.format), signature.detail.c_str());
    std::fprintf(out, "%s\n", VerdictLine(ok, signature));
  }
  return ok ? kExitOk : kExitCheckFailed;
}

}  // namespace pkgtool
