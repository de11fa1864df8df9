#pragma once
// Reading an assistant's own settings the way doctor's checks need: a document
// that is missing or does not parse counts as saying nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace stelvane::assistants::settings_probe {

// A JSON file's document; nothing when it is missing or does not parse.
std::optional<nlohmann::json> read_json(const std::filesystem::path& path);

// Whether the document holds a boolean at `pointer` that is true (false).
bool true_at(const std::optional<nlohmann::json>& doc, const nlohmann::json::json_pointer& pointer);
bool false_at(const std::optional<nlohmann::json>& doc, const nlohmann::json::json_pointer& pointer);

// The first of `names` (relative to a project directory) whose JSON sets the
// boolean at `pointer` to `value`, searched from the working directory up to its
// repository root (the first directory with a ".git" entry), or in the working
// directory alone outside one.
std::optional<std::filesystem::path> project_setting(const std::vector<std::string>& names,
                                                     const nlohmann::json::json_pointer& pointer, bool value);

}  // namespace stelvane::assistants::settings_probe
