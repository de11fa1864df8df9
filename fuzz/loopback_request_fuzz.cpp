// The sign-in's loopback server reading a request from whoever connects: parsed,
// waited for, or refused with a status, never past its limits, and the same
// answer whether the bytes come at once or a piece at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "signin/loopback.hpp"

using namespace stelvane;
namespace loopback = signin::loopback;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Small limits, so that the fuzzer reaches each of them.
  loopback::Limits limits;
  limits.request_line = 64;
  limits.headers = 128;
  limits.body = 32;
  const loopback::Parsed whole = loopback::parse_request(bytes, limits);
  switch (whole.kind) {
    case loopback::Parsed::Kind::Complete: {
      const auto& req = whole.request;
      fuzz::require(!req.method.empty() && req.target.starts_with("/"), "request line");
      fuzz::require(req.target.size() <= limits.request_line, "request line limit");
      fuzz::require(req.body.size() <= limits.body, "body limit");
      fuzz::require(req.target.find_first_of(" \r\n") == std::string::npos, "target has no blanks");
      for (const auto& [name, value] : req.headers)
        fuzz::require(!name.empty() && value.find_first_of("\r\n") == std::string::npos, "header");
      // Every prefix is still waiting (or already complete), never refused.
      for (std::size_t cut = 0; cut < size; ++cut) {
        const auto part = loopback::parse_request(bytes.substr(0, cut), limits);
        fuzz::require(part.kind != loopback::Parsed::Kind::Refused, "prefix of a good request refused");
      }
      break;
    }
    case loopback::Parsed::Kind::Refused:
      fuzz::require(whole.status == 400 || whole.status == 413 || whole.status == 414 || whole.status == 431 ||
                        whole.status == 501,
                    "refusal status");
      break;
    case loopback::Parsed::Kind::Incomplete:
      // Waiting is only for what fits: the server holds no more than the limits.
      fuzz::require(size <= limits.request_line + limits.headers + limits.body + 2, "waiting past the limits");
      break;
  }
  const std::string wire =
      loopback::serialize({whole.status == 0 ? 200 : whole.status, "text/plain", std::string(bytes)});
  fuzz::require(wire.ends_with(bytes), "answer body");
  return 0;
}
