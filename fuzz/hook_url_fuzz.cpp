// The organization's hook URL from config.json: split into endpoint and secret,
// or refused with "Unable to get secret from {url}", the URL shown without its
// secret and without control characters.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/url/parse.hpp>

#include "cloud/query.hpp"
#include "common/error.hpp"
#include "fuzz_support.hpp"

using namespace stelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  cloud::query::HookUrl parts;
  try {
    parts = cloud::query::split_hook_url(url);
  } catch (const Error& e) {
    const std::string shown = cloud::query::redact_hook_url(url);
    fuzz::require(e.message() == "Unable to get secret from " + shown, "error message");
    fuzz::require(
        std::none_of(shown.begin(), shown.end(), [](char c) { return c >= 0 && c < 0x20 && c != '\n' && c != '\t'; }),
        "control character shown");
    return 0;
  }
  fuzz::require(!parts.secret.empty() && parts.secret.find('/') == std::string::npos, "secret is one segment");
  fuzz::require(boost::urls::parse_uri(parts.endpoint).has_value(), "endpoint is a URL");
  fuzz::require(cloud::query::redact_hook_url(url).find("/" + parts.secret) == std::string::npos ||
                    parts.endpoint.find("/" + parts.secret) != std::string::npos,
                "secret shown");
  return 0;
}
