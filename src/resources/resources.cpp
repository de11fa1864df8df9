/*
 * Looks up data compiled into the executable. consts.json is parsed once on first use into a
 * function-local static. Deployment values and pages are found by binary search in their embedded
 * tables, so those tables must be sorted by name. A missing constant, an invalid consts.json or a
 * missing deployment value aborts through build_defect. The testing functions run the same parse
 * and lookup code on other inputs.
 */
#include "resources/resources.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "resources/embedded.hpp"

namespace stelvane::resources {

namespace {

// A lookup the build should have satisfied failed: nothing sensible can follow.
[[noreturn]] void build_defect(std::string_view message) {
  // The precision argument prints exactly `message.size()` bytes, because a string_view need not
  // end in NUL.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

nlohmann::json parse_consts(std::string_view document) {
  if (document.empty()) {
    build_defect("consts.json embedded");
  }
  // With exceptions turned off, malformed text comes back as a discarded value, so it reaches
  // build_defect instead of throwing.
  nlohmann::json parsed = nlohmann::json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    build_defect("valid consts.json");
  }
  return parsed;
}

std::string lookup_const(const nlohmann::json& consts, std::string_view key) {
  auto it = consts.find(key);
  if (it == consts.end() || !it->is_string()) {
    build_defect("missing default: " + std::string(key));
  }
  return it->get<std::string>();
}

// std::lower_bound needs `table` sorted by name in byte order. An exact match is still checked
// after it: with names {"callback.html", "error.html", "success.html"}, a lookup of "mfa.html"
// lands on "success.html", the names differ, and the result is nullptr.
const NamedText* find_entry(std::span<const NamedText> table, std::string_view name) {
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const NamedText& entry, std::string_view wanted) { return entry.name < wanted; });
  if (it == table.end() || it->name != name) {
    return nullptr;
  }
  return &*it;
}

}  // namespace

std::string default_value(std::string_view key) {
  // The static is initialised once and is thread-safe; every later call only does the lookup.
  static const nlohmann::json consts = parse_consts(embedded::consts_json());
  return lookup_const(consts, key);
}

std::string_view deployment_value(std::string_view key) {
  const NamedText* entry = find_entry(embedded::deployment_values(), key);
  if (entry == nullptr) {
    build_defect("missing deployment value: " + std::string(key));
  }
  return entry->text;
}

std::optional<std::string_view> builtin_page(std::string_view name) {
  // Goes through testing::find_page, so the tests check the same rule the program uses.
  return testing::find_page(embedded::pages(), name);
}

std::string_view user_agent() { return http::user_agent(); }

namespace testing {

std::string_view consts_json_text() { return embedded::consts_json(); }

std::string default_value_from(std::string_view document, std::string_view key) {
  return lookup_const(parse_consts(document), key);
}

std::optional<std::string_view> find_page(std::span<const NamedText> table, std::string_view name) {
  std::string wanted(name);
  // For example, "pages\\error.html" is looked up as "pages/error.html".
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  const NamedText* entry = find_entry(table, wanted);
  if (entry == nullptr) {
    return std::nullopt;
  }
  return entry->text;
}

std::span<const NamedText> pages() { return embedded::pages(); }

std::span<const NamedText> deployment_values() { return embedded::deployment_values(); }

}  // namespace testing

}  // namespace stelvane::resources
