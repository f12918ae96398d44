#pragma once
// Encrypted packages on the build machine: "build --encrypt" stores the boot
// loader, kernel and program components encrypted exactly as the board's
// decryption undoes it, and "decrypt" runs the board's own parallel decryption
// on a package, with the aes_decrypt tool of an update executable built for the
// host, then clears the marker as the board does.

#include <cstdio>
#include <string>

#include "package_builder.h"

namespace pkgtool {

extern const char kDecryptHelp[];

// The key-factor text of a build's head: the first 64 characters of fields 0, 2
// and 4 as the board joins them.
std::string KeyFactorTextOf(const HeadFields& head);

// The stored-bytes transform of "build --encrypt": encrypts the present boot
// loader, kernel and program components with the key of spec.head.
StoredBytesTransform ComponentEncryption();

// "pkgtool decrypt --tool UPDATE [--key-file FILE] [--profile ID] [--verbose] PACKAGE".
int RunDecryptCommand(int argc, char** argv, FILE* out, FILE* err);

}  // namespace pkgtool
