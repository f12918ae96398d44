// pkgtool sign, message, attach and pubkey: the signature of a package, made here or apart.

#include <cerrno>
#include <cstring>
#include <string>

#include "cli_commands.h"
#include "detached_signature.h"
#include "keys.h"
#include "package_builder.h"
#include "package/signature.h"

namespace pkgtool {

int SignCommand(const ParsedArgs& args, FILE* out) {
  const std::string path = OnePackage(args);
  if (!args.Has("--key")) throw UsageError("give the private key with --key KEY");
  const package::SignatureFormat format = SignFormatOption(args, "--format");
  std::string error;
  if (!SignPackageFile(path, args.Get("--key"), AccessOf(args), &error, format)) throw UsageError(error);
  std::fprintf(out, "signed %s (format %s)\n", path.c_str(), package::SignatureFormatName(format));
  return kExitOk;
}

int MessageCommand(const ParsedArgs& args, FILE* out) {
  const std::string path = OnePackage(args);
  if (!args.Has("-o")) throw UsageError("give the message file with -o FILE (\"-\": standard output)");
  std::string error;
  if (!WriteSigningMessage(path, args.Get("-o"), out, &error)) throw UsageError(error);
  if (args.Get("-o") != "-") std::fprintf(out, "message of %s written to %s\n", path.c_str(), args.Get("-o").c_str());
  return kExitOk;
}

int AttachCommand(const ParsedArgs& args, FILE* out) {
  const std::string path = OnePackage(args);
  if (!args.Has("--key") || !args.Has("--signature")) {
    throw UsageError("give the public key with --key KEY and the signature with --signature SIG");
  }
  std::string error;
  if (!AttachSignature(path, args.Get("--signature"), args.Get("--key"), &error)) throw UsageError(error);
  std::fprintf(out, "signed %s\n", path.c_str());
  return kExitOk;
}

int PubkeyCommand(const ParsedArgs& args, FILE* out) {
  if (!args.positional.empty()) throw UsageError("unexpected argument " + args.positional[0]);
  if (!args.Has("--key")) throw UsageError("give the key with --key KEY");
  LoadedKey key;
  std::string text;
  std::string error;
  if (!LoadKey(args.Get("--key"), AccessOf(args), &key, &error) || !PublicKeyText(key.key.get(), &text, &error)) {
    throw UsageError(error);
  }
  if (!args.Has("-o")) {
    std::fputs(text.c_str(), out);
    return kExitOk;
  }
  FILE* file = std::fopen(args.Get("-o").c_str(), "w");
  if (file == nullptr) throw UsageError("cannot write " + args.Get("-o") + ": " + std::strerror(errno));
  const bool written = std::fputs(text.c_str(), file) >= 0;
  if (std::fclose(file) != 0 || !written) throw UsageError("cannot write " + args.Get("-o"));
  return kExitOk;
}

}  // namespace pkgtool
