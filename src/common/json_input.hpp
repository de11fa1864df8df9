#pragma once
// Reading JSON that comes from outside the program (an assistant's event, a
// transcript line, a server's answer, config.json).
//
// The reader bounds the nesting depth while it parses, so that no document deeper
// than the limit ever reaches a routine that recurses over the value (writing it,
// copying it, comparing it). It can also refuse documents that repeat a key in
// one object, where the reader would otherwise silently keep the last value.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace stelvane::common::json_input {

// Far above anything a real event or answer holds.
inline constexpr int kMaxDepth = 512;

struct Options {
  bool reject_duplicate_keys = false;
  int max_depth = kMaxDepth;
};

// Thrown when arrays and objects nest deeper than the limit.
class DepthError : public Error {
 public:
  using Error::Error;
};

// Thrown, when asked, for the first key an object repeats.
class DuplicateKeyError : public Error {
 public:
  DuplicateKeyError(std::string message, std::string key) : Error(std::move(message)), key_(std::move(key)) {}
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// Parses one JSON document. Throws DepthError "JSON nested deeper than {limit}
// levels", DuplicateKeyError "duplicate field `{key}`" (when asked) or Error with
// the JSON reader's message.
nlohmann::json parse(std::string_view text, const Options& options = {});

// The same without exceptions: nothing when the text is not an acceptable document.
std::optional<nlohmann::json> try_parse(std::string_view text, const Options& options = {});

}  // namespace stelvane::common::json_input
