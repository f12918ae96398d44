#pragma once
// A SoftHSM2 token of a test's own: its configuration and its token folder in the
// test's scratch folder, named by SOFTHSM2_CONF for this process and the programs it
// starts while the token lives (the machine's own tokens are never touched).

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "frame/shell_quote.h"

namespace testing_support {

class SoftHsmToken {
 public:
  // `folder` must exist; the token is labelled `label`, its user PIN is `pin`.
  SoftHsmToken(const std::string& folder, std::string label, std::string pin)
      : folder_(folder), label_(std::move(label)), pin_(std::move(pin)) {
    if (const char* previous = std::getenv("SOFTHSM2_CONF")) previous_conf_ = previous;
    const std::string tokens = folder_ + "/tokens";
    const std::string conf = folder_ + "/softhsm2.conf";
    std::ofstream(conf) << "directories.tokendir = " << tokens << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    ready_ = Run("mkdir -p " + frame::ShellQuote(tokens)) &&
             Run("softhsm2-util --init-token --free --label " + frame::ShellQuote(label_) +
                 " --so-pin 12345678 --pin " + frame::ShellQuote(pin_));
  }
  ~SoftHsmToken() {
    if (previous_conf_) {
      ::setenv("SOFTHSM2_CONF", previous_conf_->c_str(), 1);
    } else {
      ::unsetenv("SOFTHSM2_CONF");
    }
  }
  SoftHsmToken(const SoftHsmToken&) = delete;
  SoftHsmToken& operator=(const SoftHsmToken&) = delete;

  // false when softhsm2-util is missing or the token could not be made.
  bool ready() const { return ready_; }

  // Puts the private key of a PEM file onto the token as `object` (`id` in hex).
  bool ImportKey(const std::string& pem_path, const std::string& object, const std::string& id) {
    const std::string pkcs8 = folder_ + "/" + object + ".p8.pem";
    return Run("openssl pkcs8 -topk8 -nocrypt -in " + frame::ShellQuote(pem_path) + " -out " +
               frame::ShellQuote(pkcs8)) &&
           Run("softhsm2-util --import " + frame::ShellQuote(pkcs8) + " --token " + frame::ShellQuote(label_) +
               " --label " + frame::ShellQuote(object) + " --id " + id + " --pin " + frame::ShellQuote(pin_)) &&
           std::remove(pkcs8.c_str()) == 0;
  }

  std::string Uri(const std::string& object) const { return "pkcs11:token=" + label_ + ";object=" + object; }
  const std::string& pin() const { return pin_; }

 private:
  static bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  std::string folder_;
  std::string label_;
  std::string pin_;
  std::optional<std::string> previous_conf_;
  bool ready_ = false;
};

}  // namespace testing_support
