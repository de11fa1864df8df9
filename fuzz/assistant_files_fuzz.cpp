// Each assistant's configuration file: the first byte picks the assistant, the
// rest is the file's text. Install every hook type, then uninstall them. An edit
// that succeeds leaves a file that parses again and keeps every top-level entry of
// the user's; an edit that fails leaves the file exactly as it was.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "assistants/registry.hpp"
#include "common/error.hpp"

using namespace stelvane;
namespace fs = std::filesystem;

namespace {

struct SettingsFile {
  const char* id;
  const char* file;  // under the fuzzing root
  bool toml;
};

const SettingsFile kAssistants[] = {
    {"claude-code", "home/.claude/settings.json", false}, {"cursor", "home/.cursor/hooks.json", false},
    {"gemini-cli", "home/.gemini/settings.json", false},  {"codex", "home/.codex/config.toml", true},
    {"opencode", "xdg/opencode/opencode.json", false},    {"openclaw", "home/.openclaw/openclaw.json", false},
    {"copilot", "home/.github/hooks/hooks.json", false},
};

fs::path g_root;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The top-level keys of a document (none for a JSON value that is not an object),
// or nothing when it does not parse.
std::optional<std::set<std::string>> top_keys(const std::string& text, bool toml) {
  std::set<std::string> keys;
  if (toml) {
    try {
      for (const auto& [key, value] : toml::parse(text)) keys.insert(std::string(key.str()));
    } catch (const toml::parse_error&) {
      return std::nullopt;
    }
    return keys;
  }
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  if (!doc.is_object()) return keys;
  for (const auto& [key, value] : doc.items()) keys.insert(key);
  return keys;
}

// One edit: either it succeeds and the file still parses with all the user's
// top-level keys, or it fails and the file is untouched.
template <class Edit>
void check_edit(const SettingsFile& a, const std::set<std::string>* user_keys, Edit&& edit) {
  const fs::path file = g_root / a.file;
  const std::string before = slurp(file);
  try {
    edit();
  } catch (const Error&) {
    if (slurp(file) != before) std::abort();
    return;
  }
  const std::string after = slurp(file);
  // Some hook types live in a file of their own (Codex's PreToolUse hook in
  // hooks.json): this file, untouched, needs no further check.
  if (after == before) return;
  const auto keys = top_keys(after, a.toml);
  if (!keys) std::abort();
  if (user_keys != nullptr) {
    for (const auto& key : *user_keys) {
      if (key != "notify" && keys->count(key) == 0) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/stelvane-fuzz-XXXXXX";
  g_root = ::mkdtemp(tmpl);
  ::setenv("HOME", (g_root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_root / "xdg").c_str(), 1);
  ::setenv("STELVANE_BIN_DIR", (g_root / "my tools" / "bin").c_str(), 1);
  ::unsetenv("CODEX_HOME");
  ::unsetenv("OPENCODE_CONFIG");
  for (const auto& a : kAssistants) fs::create_directories((g_root / a.file).parent_path());
  fs::create_directories(g_root / "home" / ".git");
  if (::chdir((g_root / "home").c_str()) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const SettingsFile& a = kAssistants[data[0] % std::size(kAssistants)];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path file = g_root / a.file;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  const auto user_keys = top_keys(text, a.toml);
  const auto* factory = assistants::find_factory(a.id);
  std::unique_ptr<assistants::Provider> provider = factory->create();
  for (auto type : factory->hook_types())
    check_edit(a, user_keys ? &*user_keys : nullptr, [&] { provider->install_hook(type); });
  for (auto type : factory->hook_types())
    check_edit(a, user_keys ? &*user_keys : nullptr, [&] { provider->uninstall_hook(type); });
  return 0;
}
