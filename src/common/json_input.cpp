#include "common/json_input.hpp"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace stelvane::common::json_input {

using nlohmann::json;

namespace {

// Reads the document; syntax errors throw only when `allow_exceptions` is set
// (otherwise the result is a discarded value), the depth limit always throws, and
// the first repeated key is reported through `duplicate`.
json read(std::string_view text, const Options& options, bool allow_exceptions, std::string& duplicate) {
  // One set of keys per object being read, only when duplicates are refused.
  std::vector<std::set<std::string>> open_objects;
  // The callback sees every value as it starts; `depth` counts the containers
  // around it. Throwing stops the reader before it goes any deeper, and the
  // partial document is released without recursion.
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (depth >= options.max_depth) {
          throw DepthError(fmt::format("JSON nested deeper than {} levels", options.max_depth));
        }
        if (options.reject_duplicate_keys && event == json::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (options.reject_duplicate_keys) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (options.reject_duplicate_keys && !open_objects.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  return json::parse(text.begin(), text.end(), watch, allow_exceptions);
}

}  // namespace

json parse(std::string_view text, const Options& options) {
  std::string duplicate;
  json doc;
  try {
    doc = read(text, options, true, duplicate);
  } catch (const json::exception& e) {
    throw Error(e.what());
  }
  if (!duplicate.empty()) throw DuplicateKeyError(fmt::format("duplicate field `{}`", duplicate), duplicate);
  return doc;
}

std::optional<json> try_parse(std::string_view text, const Options& options) {
  std::string duplicate;
  try {
    json doc = read(text, options, false, duplicate);
    if (doc.is_discarded() || !duplicate.empty()) return std::nullopt;
    return doc;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace stelvane::common::json_input
