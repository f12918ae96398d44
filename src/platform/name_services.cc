#include "platform/name_services.h"

#include <nss.h>

#include <cstdio>
#include <vector>

#include "platform/file.h"

namespace platform {
namespace {

bool IsBuiltIn(std::string_view service) {
  return service == "files" || service == "dns";
}

// The words of a service list: service names and bracketed action groups (which
// may hold spaces), up to a comment.
std::vector<std::string> ServiceWords(std::string_view list) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < list.size()) {
    const char c = list[i];
    if (c == '#') break;
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    std::size_t end = i;
    // A group runs through its closing bracket; an unclosed one takes the rest of the list.
    if (c == '[') {
      end = list.find(']', i);
      end = end == std::string_view::npos ? list.size() : end + 1;
    } else {
      // "[" ends a name too, so "dns[NOTFOUND=return]" gives two words.
      while (end < list.size() && list[end] != ' ' && list[end] != '\t' && list[end] != '[' && list[end] != '#' &&
             list[end] != '\r') {
        ++end;
      }
    }
    words.emplace_back(list.substr(i, end - i));
    i = end;
  }
  return words;
}

}  // namespace

std::string BuiltInHostServices(std::string_view nsswitch_text) {
  std::string_view hosts;
  bool found = false;
  while (!nsswitch_text.empty()) {
    const std::size_t end = nsswitch_text.find('\n');
    std::string_view line = nsswitch_text.substr(0, end);
    nsswitch_text = end == std::string_view::npos ? std::string_view() : nsswitch_text.substr(end + 1);
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (line.substr(0, 6) == "hosts:") {
      hosts = line.substr(6);  // the last hosts line counts, as for the C library
      found = true;
    }
  }
  if (!found) return "";
  std::string kept;
  bool keeping = false;
  bool other = false;
  for (const std::string& word : ServiceWords(hosts)) {
    // A group leaves keeping unchanged and so shares the fate of the service before it: "files
    // mdns [NOTFOUND=return] dns" becomes "files dns".
    if (word[0] != '[') {
      keeping = IsBuiltIn(word);
      other = other || !keeping;
    }
    if (keeping) kept += (kept.empty() ? "" : " ") + word;
  }
  // Tested before the empty case, so that a line without foreign services causes no override.
  if (!other) return "";
  return kept.empty() ? "files dns" : kept;
}

void ConfineHostLookupsToBuiltInServices() {
  // Read without iostreams: their locale machinery is a large part of a static build.
  UniqueFile in(std::fopen("/etc/nsswitch.conf", "re"));
  if (!in) return;  // the C library's default uses the built-in services only
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) text.append(buffer, n);
  const std::string services = BuiltInHostServices(text);
  if (!services.empty()) __nss_configure_lookup("hosts", services.c_str());
}

}  // namespace platform
