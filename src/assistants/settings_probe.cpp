#include "assistants/settings_probe.hpp"

#include <system_error>

#include "common/fileio.hpp"
#include "common/json_input.hpp"

namespace stelvane::assistants::settings_probe {

namespace {

namespace fs = std::filesystem;

// The directories from the working directory up to its repository root (the
// first with a ".git" entry), or the working directory alone outside one.
std::vector<fs::path> project_dirs() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  std::vector<fs::path> dirs;
  for (fs::path dir = cwd;; dir = dir.parent_path()) {
    dirs.push_back(dir);
    if (fs::exists(fs::symlink_status(dir / ".git", ec))) return dirs;
    if (dir == dir.parent_path()) break;
  }
  return {cwd};
}

}  // namespace

std::optional<nlohmann::json> read_json(const fs::path& path) {
  try {
    auto text = common::read_file_if_exists(path);
    if (!text) return std::nullopt;
    return common::json_input::parse(*text, {});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool true_at(const std::optional<nlohmann::json>& doc, const nlohmann::json::json_pointer& pointer) {
  return doc && doc->contains(pointer) && (*doc)[pointer].is_boolean() && (*doc)[pointer].get<bool>();
}
bool false_at(const std::optional<nlohmann::json>& doc, const nlohmann::json::json_pointer& pointer) {
  return doc && doc->contains(pointer) && (*doc)[pointer].is_boolean() && !(*doc)[pointer].get<bool>();
}

std::optional<fs::path> project_setting(const std::vector<std::string>& names,
                                        const nlohmann::json::json_pointer& pointer, bool value) {
  for (const auto& dir : project_dirs()) {
    for (const auto& name : names) {
      auto doc = read_json(dir / name);
      if (value ? true_at(doc, pointer) : false_at(doc, pointer)) return dir / name;
    }
  }
  return std::nullopt;
}

}  // namespace stelvane::assistants::settings_probe
