#pragma once
// config.json: the installation's identity, the team organization and the user's
// switches. load_config reads it (a fresh default when the file is missing);
// save_config replaces it atomically with mode 0600.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/owned_files.hpp"

namespace stelvane::config {

struct NxOrg {
  std::string oid;
  std::string name;
  std::string url;  // the organization's hook URL, secret included
};

struct UserConfig {
  bool fail_open = true;
  bool audit_tool_use = true;
  bool audit_prompts = true;
  bool debug = false;
  bool auto_upgrade = true;
};

// What the administrator's root-owned configuration (managed_config_path) sets:
// each set value overrides the user's and cannot be changed by configure.
struct Managed {
  std::filesystem::path path;
  std::optional<NxOrg> org;
  std::optional<bool> fail_open, audit_tool_use, audit_prompts, debug, auto_upgrade;
  // The user's own values of what is overridden, kept for saving.
  NxOrg user_org;
  UserConfig user_switches;
};

struct Config {
  std::string install_id;
  NxOrg org;
  UserConfig user;
  // Set when an administrator's configuration applies; org and user then hold the
  // values in force.
  std::optional<Managed> managed;
};

// The administrator's configuration: /etc/stelvane/config.json (macOS:
// /Library/Application Support/stelvane/config.json).
std::filesystem::path managed_config_path();
// Reads it: nothing when it is missing; ignored (with a warning naming why) when
// it is not a regular file owned by root and writable by root alone, or does not
// parse. Throws nothing.
std::optional<Managed> read_managed();
// `config` with the administrator's values applied over the user's.
Config apply_managed(Config config, const std::optional<Managed>& managed);
// Which of the keys configure can change ("fail_open", ...) the administrator
// locked: the path of the file that sets it, or nothing.
std::optional<std::filesystem::path> locked_by(const Config& config, std::string_view key);

// A fresh configuration with a new random install id and an empty organization.
// The largest config.json read: far beyond any real configuration (a few hundred
// bytes), small enough that a huge file is an error rather than a memory hog.
inline constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

Config default_config();

// Parses config.json text. Throws Error with the reader's message for invalid
// JSON, a key given twice, a missing required field or a wrong type.
Config parse_config(std::string_view text);
// The on-disk form: keys user, install_id, org in that order, two-space indent,
// no trailing newline.
std::string serialize_config(const Config& config);

// The configuration file's name in the configuration directory.
inline constexpr const char* kConfigFileName = "config.json";

// <secure config dir>/config.json (creates the directory).
std::filesystem::path config_path();

// What the configuration leaves on disk: config.json.
common::OwnedFiles owned_files();

// config.json as read at the start of a run, before the run's log is open: read
// once, quietly (nothing created, changed or logged), so that its debug switch
// can choose the log destination and the same text serves the loading later.
struct ConfigFile {
  std::optional<std::filesystem::path> path;  // unset when it cannot be determined
  std::optional<std::string> text;            // set when the file could be read
  std::optional<Config> parsed;               // set when that text is a valid configuration

  std::optional<Managed> managed;  // the administrator's configuration

  static ConfigFile read();
  // The debug switch; false when the file is missing, unreadable or invalid
  // (unless the administrator sets it).
  bool debug() const;
  // The auto_upgrade switch; true unless a valid file (or the administrator)
  // turns it off.
  bool auto_upgrade() const;
};

// Loads config.json (a fresh default when it is missing), securing its directory
// and the file's mode and logging each step. `prefetched` supplies the text read
// at start-up; without it (or when it could not be read) the file is read here.
Config load_config(const ConfigFile& prefetched);
Config load_config();
void save_config(const Config& config);

// The outcome of loading the configuration once for a run: the configuration or
// the error loading ended with, handed to the command that needs it.
class LoadedConfig {
 public:
  static LoadedConfig load(const ConfigFile& prefetched);
  // A configuration already in hand (one just saved).
  static LoadedConfig of(Config config);
  // The configuration; throws the loading error.
  const Config& get() const;

 private:
  std::optional<Config> config_;
  std::optional<Error> error_;
};

}  // namespace stelvane::config
