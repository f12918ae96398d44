/*
 * Holds help texts as constant arrays and completes the one that depends on the update run's own
 * word list. The command table points straight at most of these arrays, which live as long as the
 * program. The text for check is unfinished as an array: CheckHelp appends the words of
 * frame::ComponentWordList, wrapped at 80 columns, and keeps the result. Nothing ties the option
 * names, limits and defaults written here to the parser, so a change to the table in cli.cc has to
 * be made here as well.
 */
#include "cli_help.h"

#include <cstring>

#include "frame/update_request.h"

namespace pkgtool {

// A const array at namespace scope is local to its source file unless it was first declared
// extern; that declaration lets cli.cc link to the name. The other texts below follow the same
// pattern.
extern const char kMainHelp[];
// The list of commands is written by hand, so a new row in the command table also needs a line
// here. The three statuses named at the end are the values of kExitOk, kExitCheckFailed and
// kExitBadInput.
const char kMainHelp[] =
    "Usage: pkgtool COMMAND [options]\n"
    "Makes and examines firmware packages (\"Program.bin\") with the board's own checks.\n"
    "\n"
    "Commands:\n"
    "  build    make a package from component images\n"
    "  sign     sign a package with an RSA private key\n"
    "  pubkey   print the board's \"/.pub_key\" text for a key\n"
    "  message  write the message to sign of a package, for a signature made elsewhere\n"
    "  attach   put a signature made elsewhere into a package, once it verifies\n"
    "  inspect  show head fields, boards, table, CRC and signature status\n"
    "  decrypt  decrypt an encrypted package in place as the board does\n"
    "  verify   run the board's CRC and signature checks\n"
    "  check    tell what a board with given facts does with a package\n"
    "  report   write the page of a rehearsal on the simulated board\n"
    "\n"
    "\n"
    "\"pkgtool COMMAND --help\" describes a command; \"pkgtool --version\" names this build.\n"
    "Exit status: 0 success, 1 a check failed (verify), 2 bad usage or input; check\n"
    "ends with the board's own status (check --help).\n";

extern const char kBuildHelp[];
// The placement rule by example: a component of 4088 bytes at 4096 ends at 8184; the 16 bytes
// after it reach 8200, past 8192, so the next component starts at 12288. Of the options, --board,
// --entry, --name and --flash-offset may be repeated, and Parse refuses a second use of the
// others. The default profile and the limits are literals that do not follow constants such as
// kDefaultProfile when these change.
const char kBuildHelp[] =
    "Usage: pkgtool build -o PACKAGE [options]\n"
    "Makes a firmware package. Component data starts at byte 4096, each component at a\n"
    "multiple of 4096 with at least 16 bytes after the one before; the package CRC goes\n"
    "into head field 3.\n"
    "\n"
    "Head text (fields 0 to 5, separated by \"$\"; none may contain \"$\"):\n"
    "  --inner-version TEXT    field 0, up to 128 characters\n"
    "  --aux-text TEXT         field 1, up to 32 characters\n"
    "  --pub-version TEXT      field 2, up to 128 characters\n"
    "  --key-text TEXT         field 4, up to 128 characters\n"
    "  --marker TEXT           field 5, up to 16 characters (\"ECI\": encrypted components)\n"
    "  --board NAME            a compatible board type; repeat for each (up to 19\n"
    "                          characters each, at most 64)\n"
    "\n"
    "Components, placed at the entry indices the profile gives them:\n"
    "  --boot-loader FILE      --config FILE      --kernel FILE\n"
    "  --program FILE          --update-tool FILE --custom FILE (customisation archive)\n"
    "  --entry INDEX=FILE      any other entry by index\n"
    "  --name INDEX=NAME       FileName of an entry (default: the file's base name)\n"
    "  --flash-offset INDEX=N  FlashOffset of an entry (decimal or 0x...; default 0, or\n"
    "                          on a NOR profile with --layout the chip address of the\n"
    "                          boot loader, kernel and program partitions)\n"
    "\n"
    "Table and signature:\n"
    "  --profile ID            device profile of the entry indices (default 9)\n"
    "  --layout N              flash layout of a NOR board (chip addresses)\n"
    "  --arch NAME             the board's architecture (armhf, armel, arm64, x86_64,\n"
    "                          i386): the update tool must be a program for it\n"
    "  --count N               table entries (default: what the profile and the\n"
    "                          components need; at most 14 fit before byte 4096)\n"
    "  --sign KEY              sign with an RSA private key (PEM, up to 4096 bits, or\n"
    "                          a pkcs11: URI of a key on a token)\n"
    "  --passin SOURCE         the key's passphrase or the token's PIN: file:PATH (its\n"
    "                          first line) or env:NAME (default: asked on the terminal)\n"
    "  --sign-format FORMAT    \"2\" (default) or \"fold\", the old format, which can be\n"
    "                          forged: only for boards that still need it\n"
    "  --encrypt               store the boot loader, kernel and program encrypted\n"
    "                          (sets the marker \"ECI\")\n"
    "  --verbose               show the messages of the board's functions on stderr\n"
    "  --version-file FILE     a board's \"/program/.version\", to warn of a downgrade\n"
    "                          that board would install without comparing versions\n"
    "\n"
    "Warnings on stderr name the image or field where a board would refuse the package\n"
    "or install it to its harm: no --board, no image, a version outside the board's\n"
    "grammar, an update tool that is no ARM or host executable, an image larger than\n"
    "its partition in the layout (--layout, else the profile's), a downgrade. An\n"
    "output that is one of the inputs is refused.\n";

extern const char kSignHelp[];
// Bytes 1536 to 2047 are 512 bytes, exactly the signature of a 4096-bit RSA key, which is why
// longer keys do not fit. A 2048-bit key fills 256 of them and leaves 256 zeros. A PKCS #11 URI
// contains "=" itself; it also works as --key=URI, because Parse cuts at the first "=" only.
const char kSignHelp[] =
    "Usage: pkgtool sign --key KEY [--passin SOURCE] [--format FORMAT] PACKAGE\n"
    "Signs PACKAGE in place with the RSA private key KEY (PEM, up to 4096 bits); the\n"
    "signature goes into bytes 1536 to 2047, the rest of the block zero.\n"
    "KEY may be a PKCS #11 URI (pkcs11:token=LABEL;object=LABEL[?module-path=PATH]):\n"
    "the key stays on its token and signs there, through OpenSSL's PKCS #11 engine.\n"
    "  --passin SOURCE  the passphrase of an encrypted KEY or the PIN of its token:\n"
    "                   file:PATH (the file's first line) or env:NAME (a variable);\n"
    "                   without it the terminal is asked, and without a terminal the\n"
    "                   key is refused\n"
    "  --format 2       (default) RSASSA-PKCS1-v1_5 with SHA-256 over the piece list M\n"
    "                   (docs/signature.md)\n"
    "  --format fold    the old fold of the pieces' SHA-256 values, signed raw: it can\n"
    "                   be forged, and boards refuse it unless built with the\n"
    "                   migration option\n"
    "  --verbose        show the messages of the board's functions on stderr\n";

extern const char kPubkeyHelp[];
// The two lines described here are the "/.pub_key" form that inspect, verify and attach take with
// --key and check takes with --pub-key, so a change of the form concerns all of these texts.
const char kPubkeyHelp[] =
    "Usage: pkgtool pubkey --key KEY [--passin SOURCE] [-o FILE]\n"
    "Prints the board's \"/.pub_key\" text for KEY (a PEM private or public RSA key, or\n"
    "a pkcs11: URI; --passin as for sign):\n"
    "the modulus line, then the exponent line, in hexadecimal.\n";

extern const char kMessageHelp[];
// By this layout a package of 1048576 bytes has four pieces and a message of 8 + 8 + 4 * 32 = 144
// bytes. Reading bytes 1536 to 2047 as zeros keeps the message the same before and after the
// signature is written there; otherwise storing the signature would invalidate it. The value "-"
// reaches the command because Parse takes the word after -o without looking at it.
const char kMessageHelp[] =
    "Usage: pkgtool message -o FILE PACKAGE\n"
    "Writes the message a signature of PACKAGE signs (\"PKGSIG-2\", the package length as\n"
    "64-bit little endian, the SHA-256 value of each 262144-byte piece with bytes 1536\n"
    "to 2047 read as zeros) to FILE (\"-\": standard output), for a key that signs\n"
    "elsewhere, e.g.: openssl dgst -sha256 -sign key.pem -out sig FILE\n"
    "  --verbose        show the messages of the board's functions on stderr\n";

extern const char kAttachHelp[];
// Last step of signing elsewhere: message writes what is to be signed, the holder of the key signs
// it, and attach stores the result. Verifying needs only the public half of the key, so there is
// no --passin here. For a 2048-bit key, SIG has to be 256 bytes long.
const char kAttachHelp[] =
    "Usage: pkgtool attach --key KEY --signature SIG PACKAGE\n"
    "Writes the signature in the file SIG (raw, as many bytes as the key's modulus:\n"
    "RSASSA-PKCS1-v1_5 with SHA-256 over the message of \"pkgtool message\") into bytes\n"
    "1536 to 2047 of PACKAGE, once it verifies with KEY (PEM key or a \"/.pub_key\"\n"
    "file). A signature that does not verify writes nothing and says why.\n"
    "  --verbose        show the messages of the board's functions on stderr\n";

extern const char kInspectHelp[];
// An entry index has a role only through a profile, so a package built for one profile and
// inspected with another can show the wrong roles.
const char kInspectHelp[] =
    "Usage: pkgtool inspect [--key KEY] [--profile ID] [--json] PACKAGE\n"
    "Shows the head fields, the compatible boards, the sub-image table with the role\n"
    "the profile gives each entry, the CRC status and, with --key (PEM key or a\n"
    "\"/.pub_key\" file), the signature status.\n"
    "  --json                  machine-readable output\n"
    "  --threads N             threads of the package scans\n"
    "  --verbose               show the messages of the board's functions on stderr\n";

extern const char kVerifyHelp[];
// Status 1 is kept apart from 2 so that a script can tell a package that failed a check from one
// that could not be read. Without --key only the CRC is checked, and status 0 then says nothing
// about the signature.
const char kVerifyHelp[] =
    "Usage: pkgtool verify [--key KEY] [--json] PACKAGE\n"
    "Runs the board's checks: the package CRC against head field 3 and, with --key (PEM\n"
    "key or a \"/.pub_key\" file), the signature of either format, saying which (\"2\",\n"
    "or \"fold\", the old format, which can be forged and which boards refuse unless\n"
    "built with the migration option). Exit status 0 when every check passed, 1 when\n"
    "one failed.\n"
    "  --json                  machine-readable output\n"
    "  --threads N             threads of the package scans\n"
    "  --verbose               show the messages of the board's functions on stderr\n";

extern const char kCheckHelp[];
// The text has to end with "Component words:" and no line break, because CheckHelp continues that
// very line and counts its width; new lines belong above it. The "--" in the usage is needed for
// words such as -force, which Parse would otherwise refuse as unknown options.
const char kCheckHelp[] =
    "Usage: pkgtool check PACKAGE [--board-type T] [--version-file FILE]\n"
    "         [--uboot-revision R] [--pub-key FILE] [--profile N] [--layout N]\n"
    "         [--json] [--html FILE] [-- WORD...]\n"
    "Runs the board's own decisions on PACKAGE for \"update -local DIR WORD...\" (default\n"
    "\"all\"; component words, -check, -force, -wait): head, CRC, signature, compatible\n"
    "boards, versions, component groups and the forced boot loader rules, through the\n"
    "first pass and the relaunched second passes. Prints the exit status the board\n"
    "would end with, its messages for these decisions and the flash writes in order.\n"
    "A fact left out is what a board without it sees.\n"
    "  --board-type T          the board's \"/proc/board_type\" (default: \"Unknown\")\n"
    "  --uboot-revision R      the board's \"/proc/uboot_rev\" (default: \"Unknown\")\n"
    "  --version-file FILE     the board's \"/program/.version\" (default: none)\n"
    "  --pub-key FILE          the board's \"/.pub_key\" (or a PEM key; default: none)\n"
    "  --profile N, --layout N device profile and flash layout (default: the build's)\n"
    "  --json                  machine-readable output\n"
    "  --html FILE             a page with the flash map of the planned writes\n"
    "  --threads N             threads of the package scans\n"
    "  --verbose               show the messages of the board's functions on stderr\n"
    "Exit status: the board's own: 0 accepted; 249 not newer than the board's version\n"
    "(or no version file), 248 board not compatible, 243 refused pair of inner\n"
    "versions, 247 CRC mismatch, 244 signature refused or missing, 255 head, table or\n"
    "signature unreadable or a step failed; 2 bad usage or input. A shell shows 243\n"
    "to 255 as it shows a signal's 128+N: they are the board's codes, not signals.\n"
    "Component words:";

extern const char kReportHelp[];
// The command's option list is empty, yet "report --help" works, because RunPkgtool looks for
// --help before it calls Parse.
const char kReportHelp[] =
    "Usage: pkgtool report FOLDER\n"
    "Writes FOLDER/report.html, the page of a rehearsal on the simulated board, from\n"
    "FOLDER/report.tsv and FOLDER/console.txt (scripts/rehearse.sh makes them).\n";

// Composed once, on the first call, and kept until the program ends. The command table stores the
// c_str() of this string, so it must stay a static that nobody modifies; a temporary would leave
// the table with a dangling pointer.
const std::string& CheckHelp() {
  static const std::string text = [] {
    std::string help = kCheckHelp;
    // The width already used on the open last line, 16 characters. A first word of 63 characters
    // would just fit, since 16 + 1 + 63 is 80.
    std::size_t column = std::strlen("Component words:");
    // The full stop is joined on before the wrapping, so it counts as part of the last word and
    // cannot end up beyond column 80 or alone on a line.
    const std::string words = frame::ComponentWordList() + ".";
    for (std::size_t at = 0; at < words.size();) {
      std::size_t end = words.find(' ', at);
      // No blank follows the last word. Its end is then the size of the text, and the step to end
      // + 1 finishes the loop.
      if (end == std::string::npos) end = words.size();
      const std::string word = words.substr(at, end - at);
      // The 1 is the blank before the word. At column 75 a word of 5 characters would reach 81, so
      // it moves to a new line and the column becomes 1 + 1 + 5 = 7.
      if (column + 1 + word.size() > 80) {
        // One blank here and one before the word indent the new line by two; the column restarts
        // at 1 because the second blank is counted with the word.
        help += "\n ";
        column = 1;
      }
      help += " " + word;
      column += 1 + word.size();
      at = end + 1;
    }
    // The loop leaves the last line open, so the line break is added here.
    return help + "\n";
  }();
  return text;
}

}  // namespace pkgtool
