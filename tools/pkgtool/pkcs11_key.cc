// The PKCS #11 module for OpenSSL that Debian 12 ships is an engine; the engine
// interface is deprecated in OpenSSL 3, and used here only.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "pkcs11_key.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ui.h>

#include <cctype>
#include <fstream>
#include <vector>

namespace pkgtool {
namespace {

constexpr char kScheme[] = "pkcs11:";

// The path attributes of RFC 7512 that name a token or an object.
constexpr const char* kPathAttributes[] = {"token",
                                           "object",
                                           "id",
                                           "manufacturer",
                                           "model",
                                           "serial",
                                           "type",
                                           "library-manufacturer",
                                           "library-description",
                                           "library-version",
                                           "slot-description",
                                           "slot-manufacturer",
                                           "slot-id"};

// Drains the calling thread's OpenSSL error queue and words its newest entry: ERR_get_error hands
// out the oldest first and 0 when none is left. A second call for the same failure therefore finds
// no detail.
std::string LastOpensslError() {
  unsigned long code = ERR_get_error();
  unsigned long last = code;
  while (code != 0) {
    last = code;
    code = ERR_get_error();
  }
  if (last == 0) return "no detail from OpenSSL";
  char text[256];
  ERR_error_string_n(last, text, sizeof text);
  return text;
}

// Gives 0 to 15, or -1 for any other character: 'F' is lowered to 'f' and gives 15. tolower needs
// the unsigned char cast, being undefined for a negative char.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Turns each %XX into one byte and copies the rest, '+' included: "%2Fusr" gives "/usr". On false
// `decoded` may hold the part before the bad escape.
bool PercentDecode(const std::string& text, std::string* decoded) {
  decoded->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded->push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%2" has size 2 and fails at i = 0, "%2F" has size 3
    // and passes.
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// Keeps empty parts: "a;;b" gives "a", "" and "b", and an empty text gives one empty part.
// ParseUri thereby refuses stray separators.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The URI without its query, for the engine, and the module path of the query.
struct ParsedUri {
  std::string object_uri;
  std::string module_path;
};

// `uri` must start with kScheme, as IsPkcs11Uri tests: substr throws on a text shorter than the
// scheme. Path attributes are checked but stay percent-encoded for the engine. On false `parsed`
// may be partly filled.
bool ParseUri(const std::string& uri, ParsedUri* parsed, std::string* error) {
  const std::size_t query_at = uri.find('?');
  const std::string path = uri.substr(0, query_at).substr(sizeof kScheme - 1);
  bool names_key = false;
  for (const std::string& attribute : Split(path, ';')) {
    const std::size_t eq = attribute.find('=');
    const std::string name = attribute.substr(0, eq);
    bool known = false;
    for (const char* k : kPathAttributes) known = known || name == k;
    // Refuses "object" (no '='), "object=" (no value) and names outside kPathAttributes, so that a
    // misspelt attribute is reported here and not left to the engine.
    if (eq == std::string::npos || eq + 1 == attribute.size() || !known) {
      *error =
          uri + ": \"" + attribute + "\" is not a PKCS #11 URI attribute of the form token=..., object=..., id=...";
      return false;
    }
    names_key = names_key || name == "object" || name == "id";
  }
  if (!names_key) {
    *error = uri + ": the URI names no key (give object=LABEL or id=HEX)";
    return false;
  }
  parsed->object_uri = uri.substr(0, query_at);
  if (query_at == std::string::npos) return true;
  // Splitting comes before decoding, so a '&' written as %26 stays inside the module path. If
  // module-path is repeated the last one counts, because PercentDecode clears its output.
  for (const std::string& attribute : Split(uri.substr(query_at + 1), '&')) {
    const std::size_t eq = attribute.find('=');
    const std::string name = attribute.substr(0, eq);
    if (name == "pin-value" || name == "pin-source") {
      *error = uri + ": give the PIN with --passin file:PATH or --passin env:NAME, not with " + name;
      return false;
    }
    if (name != "module-path" || eq == std::string::npos ||
        !PercentDecode(attribute.substr(eq + 1), &parsed->module_path) || parsed->module_path.empty()) {
      *error = uri + ": \"" + attribute + "\" is not a query attribute this tool takes (module-path=PATH)";
      return false;
    }
  }
  return true;
}

// Carries the PIN's source to ReadPin through OpenSSL's user data pointer, and the outcome back to
// LoadPkcs11Key. `access` is borrowed and must stay valid during the load.
struct PinRequest {
  const KeyAccess* access = nullptr;
  std::string what;
  bool asked = false;
  std::string error;
};

// The reader of the engine's questions: the PIN from the KeyAccess.
int ReadPin(UI* ui, UI_STRING* question) {
  const enum UI_string_types type = UI_get_string_type(question);
  // Informative strings need no answer: 1 lets the dialogue go on, while 0 makes it fail.
  if (type != UIT_PROMPT && type != UIT_VERIFY) return 1;
  auto* request = static_cast<PinRequest*>(UI_get0_user_data(ui));
  if (request == nullptr) return 0;
  request->asked = true;
  Secret pin;
  if (!ReadSecret(*request->access, request->what, &pin, &request->error)) return 0;
  // UI_set_result returns 0 on success and holds the PIN to the length bounds of the engine's
  // prompt. Its queued error is dropped because `error` carries the message.
  if (UI_set_result(ui, question, pin.text().c_str()) != 0) {
    ERR_clear_error();
    request->error = request->what + " has a length the engine does not take";
    return 0;
  }
  return 1;
}

struct UiMethodFree {
  void operator()(UI_METHOD* method) const { UI_destroy_method(method); }
};

// The engine, initialised; finished and freed when the last user ends.
class Engine {
 public:
  explicit Engine(ENGINE* engine) : engine_(engine) {}
  // ENGINE_finish returns the functional reference that ENGINE_init gave, ENGINE_free the
  // structural one from ENGINE_by_id. After a failed Init only the second is held.
  ~Engine() {
    if (initialised_) ENGINE_finish(engine_);
    ENGINE_free(engine_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ENGINE* get() const { return engine_; }
  bool Init() {
    initialised_ = ENGINE_init(engine_) == 1;
    return initialised_;
  }

 private:
  ENGINE* engine_;
  bool initialised_ = false;
};

}  // namespace

bool IsPkcs11Uri(const std::string& text) {
  return text.rfind(kScheme, 0) == 0;
}

bool LoadPkcs11Key(const std::string& uri, const KeyAccess& access, std::shared_ptr<void>* token, Pkey* key,
                   std::string* error) {
  ParsedUri parsed;
  if (!ParseUri(uri, &parsed, error)) return false;
  if (!parsed.module_path.empty() && !std::ifstream(parsed.module_path)) {
    *error = uri + ": cannot read the PKCS #11 module " + parsed.module_path;
    return false;
  }
  // Registers OpenSSL's built-in engines, among them the dynamic loader through which ENGINE_by_id
  // finds pkcs11 as a shared library.
  ENGINE_load_builtin_engines();
  ENGINE* raw = ENGINE_by_id("pkcs11");
  if (raw == nullptr) {
    *error = "cannot load OpenSSL's PKCS #11 engine for " + uri +
             " (Debian: libengine-pkcs11-openssl): " + LastOpensslError();
    return false;
  }
  auto engine = std::make_shared<Engine>(raw);
  // The module is set before Init, so that the engine does not start with its default one.
  if (!parsed.module_path.empty() &&
      ENGINE_ctrl_cmd_string(engine->get(), "MODULE_PATH", parsed.module_path.c_str(), 0) != 1) {
    *error = "the PKCS #11 engine does not take the module " + parsed.module_path + ": " + LastOpensslError();
    return false;
  }
  if (!engine->Init()) {
    *error = "cannot start the PKCS #11 engine for " + uri + ": " + LastOpensslError();
    return false;
  }
  std::unique_ptr<UI_METHOD, UiMethodFree> method(UI_create_method("pkgtool PIN"));
  // UI_method_set_reader returns 0 on success, unlike the engine calls above, which return 1.
  if (!method || UI_method_set_reader(method.get(), ReadPin) != 0) {
    *error = "out of memory";
    return false;
  }
  PinRequest request;
  request.access = &access;
  request.what = "the PIN of the token of " + parsed.object_uri;
  EVP_PKEY* loaded = ENGINE_load_private_key(engine->get(), parsed.object_uri.c_str(), method.get(), &request);
  if (loaded == nullptr) {
    ERR_clear_error();
    // The most exact cause wins: ReadPin's own error, then a failure after a PIN was handed over,
    // then one where no PIN was asked for.
    if (!request.error.empty()) {
      *error = request.error;
    } else if (request.asked) {
      *error = "cannot load the private key " + parsed.object_uri + ": the token refused the PIN or holds no such key";
    } else {
      *error = "cannot load the private key " + parsed.object_uri + ": no such key on the tokens the module reaches";
    }
    return false;
  }
  // `key` is replaced before `token`, so that a key loaded earlier is released while its engine is
  // still held.
  key->reset(loaded);
  *token = engine;
  return true;
}

}  // namespace pkgtool
