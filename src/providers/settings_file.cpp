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

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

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
  // The parser keeps the last of repeated keys; rewriting such a file would
  // silently drop the others, so a file about to be rewritten is refused.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto track = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end: open_objects.pop_back(); break;
      case Json::parse_event_t::key:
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
    throw Error(parse_message, {fmt::format("the file contains a NUL byte at offset {}", text.find('\0'))});
  }
  Json document;
  try {
    document = refuse_duplicates ? Json::parse(text, track) : Json::parse(text);
  } catch (const Json::exception& e) {
    throw Error::wrap(parse_message, e);
  }
  if (duplicate) {
    throw Error(fmt::format("Duplicate key \"{}\" in {}; the file is left unchanged", *duplicate, path.string()),
                {"a key given twice in one object would lose one of its values when the file is rewritten"});
  }
  return document;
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

namespace {

// The first word of `command` as a POSIX shell reads it: single quotes, double
// quotes and backslashes are removed. Nothing when the text is unbalanced.
std::optional<std::string> first_shell_word(std::string_view command) {
  size_t i = 0;
  while (i < command.size() && is_space(command[i])) ++i;
  std::string word;
  while (i < command.size() && !is_space(command[i])) {
    const char c = command[i++];
    if (c == '\'') {
      const size_t close = command.find('\'', i);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i, close - i));
      i = close + 1;
    } else if (c == '"') {
      for (;;) {
        if (i >= command.size()) return std::nullopt;
        char d = command[i++];
        if (d == '"') break;
        if (d == '\\' && i < command.size() && std::string_view("$`\"\\\n").find(command[i]) != std::string_view::npos)
          d = command[i++];
        word += d;
      }
    } else if (c == '\\') {
      if (i >= command.size()) return std::nullopt;
      word += command[i++];
    } else {
      word += c;
    }
  }
  return word;
}

}  // namespace

bool names_program(std::string_view program) { return program.ends_with(kProgram) || runs_program(program); }

bool runs_program(std::string_view command) {
  if (auto word = first_shell_word(command); word && word->ends_with(kProgram)) return true;
  size_t begin = 0;
  while (begin < command.size() && is_space(command[begin])) ++begin;
  size_t end = begin;
  while (end < command.size() && !is_space(command[end])) ++end;
  const std::string_view word = command.substr(begin, end - begin);
  return !word.empty() && word.ends_with(kProgram);
}

}  // namespace stelvane::providers::settings_file
