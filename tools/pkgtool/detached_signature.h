#pragma once
// Detached signing, for keys that sign elsewhere (`openssl dgst -sha256 -sign`, a
// hardware security module, a signing service): the package tool writes the
// message to sign, M of the package's signature (format 2: "PKGSIG-2", the length,
// the SHA-256 value of each piece), and attaches the signature made of it, once it
// has checked the signature with the given public key.

#include <cstdio>
#include <string>

namespace pkgtool {

// Writes M of the package at package_path to output_path ("-": `standard_output`).
// false with `error` set; no output file then.
bool WriteSigningMessage(const std::string& package_path, const std::string& output_path, FILE* standard_output,
                         std::string* error);

// Writes the signature in the file signature_path (raw, as many bytes as the key's
// modulus) into the package's signature block, when it is the RSASSA-PKCS1-v1_5
// SHA-256 signature of the package's M under the key at key_path (a PEM key or the
// board's key file). false with `error` saying why otherwise; the package is then
// unchanged.
bool AttachSignature(const std::string& package_path, const std::string& signature_path, const std::string& key_path,
                     std::string* error);

}  // namespace pkgtool
