/*
 * Reads, checks and rewrites JSON settings files, turning each failure into an Error that carries
 * the caller's message. read_json can refuse a file whose objects repeat a key, and it always
 * refuses a file that contains a NUL byte, because rewriting either one would lose data. Callers
 * edit the parsed document through object_member and array_member, which create a missing member
 * or stop with a structure error when the member has another type. write_json then serializes with
 * two-space indentation and writes through common::replace_file.
 */
#include "providers/settings_file.hpp"

#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/fileio.hpp"
#include "providers/assistants.hpp"

namespace stelvane::providers::settings_file {

// The result of exists() is used without checking `ec`. Only an error from create_directories
// throws, with its system message as detail.
void ensure_directory(const fs::path& dir, const std::string& message) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  fs::create_directories(dir, ec);
  if (ec) throw Error(message, {ec.message()});
}

// An existing file is left exactly as it is, whatever it contains; content is written only when
// the path does not exist.
void ensure_file(const fs::path& path, std::string_view content, const std::string& message) {
  std::error_code ec;
  if (fs::exists(path, ec)) return;
  try {
    common::replace_file(path, content);
  } catch (const std::exception& e) {
    throw Error::wrap(message, e);
  }
}

std::string read_text(const fs::path& path) { return common::read_file(path); }

// Each call reads and parses the whole file. Duplicate keys are tracked only when
// `refuse_duplicates` is set, because only then is the plain parse replaced by the callback parse.
Json read_json(const fs::path& path, const std::string& parse_message, bool refuse_duplicates) {
  const std::string text = read_text(path);
  // The parser keeps the last of repeated keys; rewriting such a file would
  // silently drop the others, so a file about to be rewritten is refused.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  // Keeps a stack of key sets, one set per object that is still open, so the same key in two
  // different objects is not a repeat. For example, in {"a":1,"b":{"a":2},"a":3} the inner "a"
  // goes into its own set, and the third key is reported as "a". The callback returns true every
  // time, so no value is dropped from the result.
  auto track = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end: open_objects.pop_back(); break;
      case Json::parse_event_t::key:
        // insert() reports false for a key already in the innermost set. Only the first repeated
        // key is kept.
        if (!open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  // The parser stops at a NUL byte as if the text ended there: rewriting what it
  // read would cut the file short.
  if (text.find('\0') != std::string::npos) {
    // The offset is the byte index of the first NUL in the file text.
    throw Error(parse_message, {fmt::format("the file contains a NUL byte at offset {}", text.find('\0'))});
  }
  Json document;
  try {
    document = refuse_duplicates ? Json::parse(text, track) : Json::parse(text);
  } catch (const Json::exception& e) {
    throw Error::wrap(parse_message, e);
  }
  // This check runs only after a successful parse, so a syntax error is reported before a
  // duplicate key.
  if (duplicate) {
    throw Error(fmt::format("Duplicate key \"{}\" in {}; the file is left unchanged", *duplicate, path.string()),
                {"a key given twice in one object would lose one of its values when the file is rewritten"});
  }
  return document;
}

// dump throws on strings that are not valid UTF-8; that error is wrapped with the caller's
// message.
std::string serialize(const Json& document, const std::string& serialize_message) {
  try {
    return document.dump(2);
  } catch (const Json::exception& e) {
    throw Error::wrap(serialize_message, e);
  }
}

// All failures are wrapped under "Failed to write to", except an Error whose message exactly
// matches the text checked below, which is rethrown unchanged. That match depends on replace_file
// producing exactly this wording.
void write_text(const fs::path& path, std::string_view text) {
  try {
    common::replace_file(path, text);
  } catch (const Error& e) {
    // A file the user cannot write is refused as such.
    if (e.message() == fmt::format("Unable to open {} for writing", path.string())) throw;
    throw Error::wrap(fmt::format("Failed to write to {}", path.string()), e);
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("Failed to write to {}", path.string()), e);
  }
}

void write_json(const fs::path& path, const Json& document, const std::string& serialize_message) {
  write_text(path, serialize(document, serialize_message));
}

// Always throws; `expected` becomes the detail that tells the user what shape the file needed.
void structure_error(const fs::path& path, std::string expected) {
  throw Error(fmt::format("Unable to update {}", path.string()), {std::move(expected)});
}

namespace {

// Returns a reference into `parent`. A missing key is first created as an empty value of `type`,
// so callers can fill nested paths in one pass. A present key of another type stops with
// structure_error instead of being overwritten.
Json& typed_member(Json& parent, const char* key, Json::value_t type, const fs::path& path,
                   const std::string& expected) {
  auto it = parent.find(key);
  if (it == parent.end()) return parent[key] = Json(type);
  if (it->type() != type) structure_error(path, expected);
  return *it;
}

}  // namespace

Json& object_member(Json& parent, const char* key, const fs::path& path, const std::string& expected) {
  return typed_member(parent, key, Json::value_t::object, path, expected);
}

Json& array_member(Json& parent, const char* key, const fs::path& path, const std::string& expected) {
  return typed_member(parent, key, Json::value_t::array, path, expected);
}

// Returns nullptr for a non-object `value`, a missing key or a non-string member. Otherwise it
// returns a pointer into `value`, which is only usable while that member is unchanged.
const std::string* text_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace stelvane::providers::settings_file
