#pragma once
// The upgrade poll state, upgrade_state.json in the private data directory: when
// an automatic check last decided to run an upgrade and when a release was last
// installed, both as whole seconds since the Unix epoch (0 = never).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace stelvane::upgrade {

// The state file's name in the data directory.
inline constexpr std::string_view kStateFileName = "upgrade_state.json";

struct UpgradeState {
  std::uint64_t last_poll = 0;
  std::uint64_t last_upgrade = 0;
};

// <secure data dir>/upgrade_state.json (creates the data directory).
std::filesystem::path upgrade_state_path();

// The text form: {"last_poll", "last_upgrade"} in that order, two-space indent, no
// trailing newline.
std::string serialize_upgrade_state(const UpgradeState& state);
// Reads the text form; missing members are 0, other members are ignored. Anything
// unreadable (invalid JSON, not an object, a member that is not an unsigned
// integer) reads as {0, 0}.
UpgradeState parse_upgrade_state(std::string_view text);

// The saved state, or {0, 0} when there is none or it cannot be read. Never throws.
UpgradeState load_upgrade_state();
// Replaces upgrade_state.json atomically with mode 0600. Throws Error.
void save_upgrade_state(const UpgradeState& state);

}  // namespace stelvane::upgrade
