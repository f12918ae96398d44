#pragma once
// Private keys that never leave a token (a hardware security module, a smart card,
// SoftHSM2), named by a PKCS #11 URI (RFC 7512) and used through OpenSSL's PKCS #11
// engine (Debian 12: libengine-pkcs11-openssl):
//
//   pkcs11:token=release;object=package-key
//   pkcs11:token=release;object=package-key?module-path=/usr/lib/softhsm/libsofthsm2.so
//
// Without module-path the engine takes the module of PKCS11_MODULE_PATH, else
// p11-kit's proxy, which reaches every module registered with p11-kit. The token's
// PIN is the secret of the KeyAccess (--passin or the terminal), never a pin-value
// or pin-source in the URI.

#include <memory>
#include <string>

#include "key_access.h"
#include "keys.h"

namespace pkgtool {

bool IsPkcs11Uri(const std::string& text);

// Loads the private key `uri` names. `token` keeps what the key needs while it is
// used (the engine); it must outlive `key`. false with `error` set.
bool LoadPkcs11Key(const std::string& uri, const KeyAccess& access, std::shared_ptr<void>* token, Pkey* key,
                   std::string* error);

}  // namespace pkgtool
