#include "platform/name_services.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(NameServicesTest, TheHostsLineKeepsTheBuiltInServicesAndTheirActions) {
  const struct {
    const char* nsswitch;
    const char* services;  // "" when nothing is to change
  } cases[] = {
      // Debian's default: mdns4_minimal and its action go, the rest stays in order.
      {"passwd: files\nhosts:          files mdns4_minimal [NOTFOUND=return] dns myhostname\n", "files dns"},
      {"hosts: dns [!UNAVAIL=return] mdns4 files\n", "dns [!UNAVAIL=return] files"},
      {"hosts: mdns4[NOTFOUND=return]dns\n", "dns"},
      {"hosts: files [ NOTFOUND = return ] ldap dns # a comment\n", "files [ NOTFOUND = return ] dns"},
      // Built-in services only, no hosts line, or an empty text: nothing to change.
      {"hosts: files dns\n", ""},
      {"hosts: files\n", ""},
      {"passwd: files\ngroup: files\n", ""},
      {"", ""},
      {"# hosts: mdns4\nhosts: files\n", ""},
      // No built-in service left: files and DNS, as the C library does without a line.
      {"hosts: mdns4 myhostname\n", "files dns"},
      {"  hosts:\tmyhostname\r\n", "files dns"},
      // The last hosts line is the one that counts.
      {"hosts: files\nhosts: nis dns\n", "dns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuiltInHostServices(c.nsswitch), c.services) << c.nsswitch;
  }
}

}  // namespace
}  // namespace platform
