#include "assistants/settings_file.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "assistants/assistants.hpp"
#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/fileio.hpp"
#include "common/json_input.hpp"

namespace stelvane::assistants::settings_file {

void ensure_directory(const fs::path& dir, const std::string& message) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  fs::create_directories(dir, ec);
  if (ec) throw Error(message, {ec.message()});
}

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

Json read_json(const fs::path& path, const std::string& parse_message, bool refuse_duplicates) {
  const std::string text = read_text(path);
  // The parser stops at a NUL byte as if the text ended there: rewriting what it
  // read would cut the file short.
  if (text.find('\0') != std::string::npos) {
    throw Error(parse_message, {fmt::format("the file contains a NUL byte at offset {}", text.find('\0'))});
  }
  // The parser keeps the last of repeated keys; rewriting such a file would
  // silently drop the others, so a file about to be rewritten is refused.
  try {
    return common::json_input::parse(text, {.reject_duplicate_keys = refuse_duplicates});
  } catch (const common::json_input::DuplicateKeyError& e) {
    throw Error(fmt::format("Duplicate key \"{}\" in {}; the file is left unchanged", e.key(), path.string()),
                {"a key given twice in one object would lose one of its values when the file is rewritten"});
  } catch (const Error& e) {
    throw Error::wrap(parse_message, e);
  }
}

std::string serialize(const Json& document, const std::string& serialize_message) {
  try {
    return document.dump(2);
  } catch (const Json::exception& e) {
    throw Error::wrap(serialize_message, e);
  }
}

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

void structure_error(const fs::path& path, std::string expected) {
  throw Error(fmt::format("Unable to update {}", path.string()), {std::move(expected)});
}

namespace {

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

const std::string* text_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace stelvane::assistants::settings_file
