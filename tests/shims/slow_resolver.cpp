// Preloaded into the executable by tests: a name resolver that takes
// SLOW_RESOLVER_SECONDS (default 15) to answer for the name "slow-resolver.test",
// which it then resolves to 127.0.0.1. Every other lookup goes to the system's.

#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Lookup system_lookup = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::strcmp(node, "slow-resolver.test") == 0) {
    const char* seconds = std::getenv("SLOW_RESOLVER_SECONDS");
    unsigned left = seconds != nullptr ? static_cast<unsigned>(std::atoi(seconds)) : 15u;
    while (left > 0) left = sleep(left);
    node = "127.0.0.1";
  }
  return system_lookup(node, service, hints, res);
}
