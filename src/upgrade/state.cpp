/*
 * Keeps the upgrade poll state as a small JSON object in the secure data directory. Saving writes
 * the two timestamps in a fixed order and replaces the file atomically. Loading reads the file and
 * parses it, and any read or parse failure becomes the all-zero state, so callers of the load path
 * never see an exception.
 */
#include "upgrade/state.hpp"

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/fileio.hpp"
#include "common/json_input.hpp"
#include "common/paths.hpp"
#include "logging/log.hpp"

namespace stelvane::upgrade {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() { return logging::get("stelvane::upgrade::config"); }

// Reads one optional timestamp. A missing member gives 0, but a present value that is not an
// unsigned integer (for example -5 or "12") throws. parse_upgrade_state turns that into {0, 0} for
// the whole state, not a state with only one member filled.
std::uint64_t member(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  if (it == doc.end()) return 0;
  if (!it->is_number_unsigned()) throw std::invalid_argument(std::string(name) + " is not an unsigned integer");
  return it->get<std::uint64_t>();
}

}  // namespace

fs::path upgrade_state_path() { return common::secure_data_dir() / kStateFileName; }

std::string serialize_upgrade_state(const UpgradeState& state) {
  nlohmann::ordered_json doc;
  doc["last_poll"] = state.last_poll;
  doc["last_upgrade"] = state.last_upgrade;
  return doc.dump(2);
}

UpgradeState parse_upgrade_state(std::string_view text) {
  try {
    const auto doc = common::json_input::parse(text);
    if (!doc.is_object()) return {};
    return {member(doc, "last_poll"), member(doc, "last_upgrade")};
  } catch (const std::exception&) {
    return {};
  }
}

UpgradeState load_upgrade_state() {
  try {
    return parse_upgrade_state(common::read_file(upgrade_state_path()));
  } catch (const std::exception&) {
    return {};
  }
}

void save_upgrade_state(const UpgradeState& state) {
  const fs::path path = upgrade_state_path();
  // Written beside the old file and renamed over it: a reader never sees half a
  // state, and a crash keeps the previous one.
  common::replace_file(path, serialize_upgrade_state(state), {.mode = 0600});
  log().debug("Upgrade state saved to {}", path.string());
}

}  // namespace stelvane::upgrade
