// config.json: any text either is refused or reads into settings that write back
// and read again to the very same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/error.hpp"
#include "config/loader.hpp"

using namespace stelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  config::Config first;
  try {
    first = config::parse_config(text);
  } catch (const Error&) {
    return 0;
  }
  const std::string written = config::serialize_config(first);
  const config::Config second = config::parse_config(written);
  if (config::serialize_config(second) != written) std::abort();
  if (second.org.url != first.org.url || second.org.oid != first.org.oid || second.install_id != first.install_id)
    std::abort();
  return 0;
}
