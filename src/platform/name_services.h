#pragma once
// Host-name lookups of a statically linked build. The C library resolves names
// from "/etc/hosts" and by DNS with code of its own; any other service that the
// board's "/etc/nsswitch.conf" names (mdns, myhostname, ...) it would load as a
// shared module of the board's own C library into this process, which a static
// program cannot use safely. The static build confines its lookups to the
// built-in services.

#include <string>
#include <string_view>

namespace platform {

// The "hosts:" line of an nsswitch.conf text with only the services "files" and
// "dns", each with the actions ("[NOTFOUND=return]") that follow it. Empty when
// the text has no hosts line or that line already names built-in services only;
// "files dns" when it names none of them.
std::string BuiltInHostServices(std::string_view nsswitch_text);

// Reads "/etc/nsswitch.conf" and, when its hosts line names other services,
// confines host-name lookups to the built-in ones. For static builds only.
void ConfineHostLookupsToBuiltInServices();

}  // namespace platform
