#pragma once
// What inspect and verify print of a package's CRC and signature.

#include <string>

#include "json_writer.h"
#include "package_check.h"

namespace pkgtool {

std::string CrcLine(const CrcStatus& crc);
void WriteSignatureJson(JsonWriter& json, const SignatureStatus& signature);
void WriteCrcJson(JsonWriter& json, const CrcStatus& crc);

}  // namespace pkgtool
