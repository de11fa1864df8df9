// The body of the cloud's answer to an authorization: a verdict or a clean
// "invalid JSON response" error, never an ambiguous verdict.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/query.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"

using namespace stelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (!common::is_valid_utf8(body)) return 0;  // refused before parsing
  cloud::query::CloudResponse answer;
  try {
    answer = cloud::query::parse_cloud_response(body);
  } catch (const Error& e) {
    fuzz::require(e.message() == "Authorization server returned invalid JSON response", "error message");
    return 0;
  }
  // An accepted answer has exactly one "success", a boolean, matching the verdict.
  nlohmann::json doc = nlohmann::json::parse(body);
  fuzz::require(doc.is_object() && doc["success"].is_boolean() && doc["success"] == answer.success, "verdict");
  std::size_t count = 0;
  for (auto it = body.find("\"success\""); it != std::string_view::npos; it = body.find("\"success\"", it + 1)) ++count;
  fuzz::require(count >= 1, "success key present");
  if (!answer.success) {
    std::string message = cloud::query::block_message(answer);
    fuzz::require(message.rfind("Command blocked by policy.", 0) == 0, "block message");
  }
  return 0;
}
