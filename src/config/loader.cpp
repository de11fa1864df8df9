/*
 * Reads, checks and writes the user's config.json and lays the administrator's root-owned
 * configuration over it. ConfigFile::read takes a quiet first look at start-up. load_config reuses
 * that text and its managed data when the path matches, otherwise reads both again, then secures
 * the file mode or falls back to a default, and applies the managed values. apply_managed records
 * the user's overridden values inside Config::managed, and save_config puts them back before
 * writing, so the administrator's settings are not written into the user's file.
 */
#include "config/loader.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/fileio.hpp"
#include "common/json_input.hpp"
#include "common/paths.hpp"
#include "common/uuid.hpp"
#include "logging/log.hpp"

namespace stelvane::config {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

spdlog::logger& log() { return logging::get("stelvane::config::loader"); }

std::string new_uuid() { return common::uuid_v4(); }

// Shows only the permission bits: a regular file's mode 0100644 gives "0644".
std::string octal(mode_t mode) { return fmt::format("{:04o}", mode & 0777); }

// Names a JSON value's kind for error messages; an object falls through and is called a map.
std::string_view type_name(const json& v) {
  if (v.is_boolean()) return "boolean";
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_null()) return "null";
  if (v.is_array()) return "array";
  return "map";
}

// A missing key throws, e.g. "missing field `oid` in org"; `where` serves only to name the
// enclosing part in that message.
const json& member(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Error(fmt::format("missing field `{}` in {}", key, where));
  return *it;
}

// Example: a number where a string belongs gives "invalid type: number for field `url`, expected a
// string".
void expect(const json& v, bool ok, const char* key, std::string_view expected) {
  if (!ok) throw Error(fmt::format("invalid type: {} for field `{}`, expected {}", type_name(v), key, expected));
}

std::string string_field(const json& obj, const char* key, std::string_view where) {
  const json& v = member(obj, key, where);
  expect(v, v.is_string(), key, "a string");
  return v.get<std::string>();
}

// An absent key gives `fallback`, but a present key of the wrong type throws, null included.
bool bool_field(const json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  expect(*it, it->is_boolean(), key, "a boolean");
  return it->get<bool>();
}

const json& object_field(const json& obj, const char* key, std::string_view where) {
  const json& v = member(obj, key, where);
  expect(v, v.is_object(), key, "a map");
  return v;
}

}  // namespace

// The organization stays empty and the switches keep the UserConfig defaults; nothing is written
// to disk.
Config default_config() {
  Config c;
  c.install_id = new_uuid();
  return c;
}

// install_id, the org's three strings and user.fail_open are required, while the other switches
// default when absent. Keys that are not read here are not checked.
Config parse_config(std::string_view text) {
  // The reader keeps the last of repeated keys; a configuration that says the
  // same thing twice is ambiguous, so it is refused.
  const json doc = common::json_input::parse(text, {.reject_duplicate_keys = true});
  // Example: the text "[1]" fails with "invalid type: array, expected struct Config".
  if (!doc.is_object()) throw Error(fmt::format("invalid type: {}, expected struct Config", type_name(doc)));

  Config c;
  c.install_id = string_field(doc, "install_id", "Config");
  const json& org = object_field(doc, "org", "Config");
  c.org.oid = string_field(org, "oid", "org");
  c.org.name = string_field(org, "name", "org");
  c.org.url = string_field(org, "url", "org");
  const json& user = object_field(doc, "user", "Config");
  // Unlike the other switches, fail_open has no default, so a file without it does not parse.
  const json& fail_open = member(user, "fail_open", "user");
  expect(fail_open, fail_open.is_boolean(), "fail_open", "a boolean");
  c.user.fail_open = fail_open.get<bool>();
  c.user.audit_tool_use = bool_field(user, "audit_tool_use", true);
  c.user.audit_prompts = bool_field(user, "audit_prompts", true);
  c.user.debug = bool_field(user, "debug", false);
  c.user.auto_upgrade = bool_field(user, "auto_upgrade", true);
  return c;
}

// ordered_json keeps insertion order, which is what puts user first in the file although Config
// declares it last.
std::string serialize_config(const Config& c) {
  ordered_json user;
  user["fail_open"] = c.user.fail_open;
  user["audit_tool_use"] = c.user.audit_tool_use;
  user["audit_prompts"] = c.user.audit_prompts;
  user["debug"] = c.user.debug;
  user["auto_upgrade"] = c.user.auto_upgrade;
  ordered_json org;
  org["oid"] = c.org.oid;
  org["name"] = c.org.name;
  org["url"] = c.org.url;
  ordered_json doc;
  doc["user"] = std::move(user);
  doc["install_id"] = c.install_id;
  doc["org"] = std::move(org);
  // dump throws when a string holds invalid UTF-8; that exception becomes an Error.
  try {
    return doc.dump(2);
  } catch (const std::exception& e) {
    throw Error::wrap("Unable to serialize configuration data", e);
  }
}

fs::path config_path() { return common::secure_config_dir() / kConfigFileName; }

// One entry: a file named config.json in the user's directory, with the last two fields left
// empty.
common::OwnedFiles owned_files() {
  return {{common::OwnedFile::Place::UserDirectory, common::OwnedFile::Shape::File, kConfigFileName, {}, {}}};
}

fs::path managed_config_path() {
  return common::managed_path("/etc/stelvane/config.json", "/Library/Application Support/stelvane/config.json");
}

// stat follows links, so a link to a suitable root-owned file passes. A missing file is passed
// over silently; every other rejection is logged.
std::optional<Managed> read_managed() {
  const fs::path path = managed_config_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Masking with 022 tests the group and other write bits: 0644 passes, while 0664 leaves 020 and
  // the file is ignored.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    log().warn("Ignoring {}: it must be a regular file owned by root and writable by root alone", path.string());
    return std::nullopt;
  }
  // Every parse or type error lands in the catch, so a file with one bad field is ignored whole
  // and never half applied.
  try {
    const json doc = common::json_input::parse(common::read_file(path), {.reject_duplicate_keys = true});
    if (!doc.is_object()) throw Error(fmt::format("invalid type: {}, expected a map", type_name(doc)));
    Managed managed;
    managed.path = path;
    // The org block is optional, but when present all three strings are required.
    if (auto org = doc.find("org"); org != doc.end()) {
      expect(*org, org->is_object(), "org", "a map");
      managed.org =
          NxOrg{string_field(*org, "oid", "org"), string_field(*org, "name", "org"), string_field(*org, "url", "org")};
    }
    if (auto user = doc.find("user"); user != doc.end()) {
      expect(*user, user->is_object(), "user", "a map");
      // An absent key leaves its slot empty, so the user's value stays in force and locked_by
      // reports it unlocked.
      auto flag = [&](const char* key, std::optional<bool>& slot) {
        auto it = user->find(key);
        if (it == user->end()) return;
        expect(*it, it->is_boolean(), key, "a boolean");
        slot = it->get<bool>();
      };
      flag("fail_open", managed.fail_open);
      flag("audit_tool_use", managed.audit_tool_use);
      flag("audit_prompts", managed.audit_prompts);
      flag("debug", managed.debug);
      flag("auto_upgrade", managed.auto_upgrade);
    }
    return managed;
  } catch (const std::exception& e) {
    log().warn("Ignoring {}: {}", path.string(), e.what());
    return std::nullopt;
  }
}

// Example: the user has debug false and the administrator sets true. The result has debug true,
// and managed->user_switches.debug holds false. The user's values are captured before anything is
// overwritten, and managed is kept even when it sets nothing.
Config apply_managed(Config config, const std::optional<Managed>& managed) {
  if (!managed) return config;
  Managed kept = *managed;
  kept.user_org = config.org;
  kept.user_switches = config.user;
  if (managed->org) config.org = *managed->org;
  if (managed->fail_open) config.user.fail_open = *managed->fail_open;
  if (managed->audit_tool_use) config.user.audit_tool_use = *managed->audit_tool_use;
  if (managed->audit_prompts) config.user.audit_prompts = *managed->audit_prompts;
  if (managed->debug) config.user.debug = *managed->debug;
  if (managed->auto_upgrade) config.user.auto_upgrade = *managed->auto_upgrade;
  config.managed = std::move(kept);
  return config;
}

// A key is locked whenever the administrator gives it any value, so debug set to false still locks
// debug. An unknown key is never locked.
std::optional<fs::path> locked_by(const Config& config, std::string_view key) {
  if (!config.managed) return std::nullopt;
  const Managed& m = *config.managed;
  const bool locked = (key == "fail_open" && m.fail_open) || (key == "audit_tool_use" && m.audit_tool_use) ||
                      (key == "audit_prompts" && m.audit_prompts) || (key == "debug" && m.debug) ||
                      (key == "auto_upgrade" && m.auto_upgrade) || (key == "org" && m.org);
  if (!locked) return std::nullopt;
  return m.path;
}

// A managed value wins even when it is false; without one, only a parsed file can turn debug on.
bool ConfigFile::debug() const {
  if (managed && managed->debug) return *managed->debug;
  return parsed && parsed->user.debug;
}

// Unlike debug, a missing or invalid file leaves auto_upgrade on.
bool ConfigFile::auto_upgrade() const {
  if (managed && managed->auto_upgrade) return *managed->auto_upgrade;
  return !parsed || parsed->user.auto_upgrade;
}

// Uses config_dir rather than secure_config_dir, so nothing is created. Any failure is swallowed
// and leaves the later fields unset: a path without text means the read failed, and text without
// parsed means it did not parse.
ConfigFile ConfigFile::read() {
  ConfigFile file;
  file.managed = read_managed();
  try {
    file.path = common::config_dir() / kConfigFileName;
    file.text = common::read_file(*file.path, kMaxConfigBytes);
    file.parsed = parse_config(*file.text);
  } catch (const std::exception&) {
  }
  return file;
}

// An empty ConfigFile has no path, so both the managed configuration and the user's file are read
// afresh.
Config load_config() { return load_config(ConfigFile{}); }

namespace {
Config load_user_config(const ConfigFile& prefetched);
}

Config load_config(const ConfigFile& prefetched) {
  // A set path shows that ConfigFile::read ran, so its managed result is reused instead of reading
  // the file twice.
  return apply_managed(load_user_config(prefetched), prefetched.path ? prefetched.managed : read_managed());
}

namespace {

Config load_user_config(const ConfigFile& prefetched) {
  const fs::path path = config_path();
  log().debug("Loading config from {}", path.string());

  std::optional<Error> failure;
  Config config;
  // The prefetched text is used only when it came from the very path being loaded.
  const bool have_text = prefetched.text && prefetched.path == path;
  // Text that failed to parse at start-up is parsed again below, so its error is raised and
  // wrapped as for a fresh read.
  if (have_text && prefetched.parsed) {
    config = *prefetched.parsed;
  } else {
    try {
      // A read failure (missing, unreadable or over kMaxConfigBytes) is kept as it is; a parse
      // failure gets the "Unable to deserialize" prefix.
      const std::string text = have_text ? *prefetched.text : common::read_file(path, kMaxConfigBytes);
      try {
        config = parse_config(text);
      } catch (const Error& e) {
        failure = Error::wrap("Unable to deserialize configuration data", e);
      }
    } catch (const Error& e) {
      failure = e;
    }
  }

  if (failure) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link or an unreadable file counts as
    // present and its error is thrown rather than replaced. Only an absent path yields a fresh
    // default, and the error_code keeps a failing status call from throwing.
    if (fs::exists(fs::symlink_status(path, ec))) {
      log().debug("Config file exists but failed to load: {}", failure->message());
      throw *failure;
    }
    log().debug("Config file not found, creating new config");
    // The fresh configuration is returned, not saved, so each load before a save draws a new
    // install id.
    Config fresh = default_config();
    log().info("install id: {}", fresh.install_id);
    return fresh;
  }

  log().debug("Config loaded successfully from {}", path.string());
  struct stat st {};
  const bool have_mode = ::stat(path.c_str(), &st) == 0;
  // Only exactly 0600 skips the chmod: 0400 is changed to 0600 just like 0644.
  if (have_mode && (st.st_mode & 0777) == 0600) {
    log().debug("Config file permissions already secure: {} (mode=0600)", path.string());
    return config;
  }
  if (have_mode) {
    log().debug("Fixing config file permissions: {} (current={}, target=0600)", path.string(), octal(st.st_mode));
  }
  // Also reached when stat failed; a chmod failure throws with its errno.
  if (::chmod(path.c_str(), 0600) != 0) {
    throw Error::from_errno("Unable to set secure permissions on config file: " + path.string(), errno);
  }
  log().debug("Config file permissions fixed to 0600: {}", path.string());
  return config;
}

}  // namespace

// Every Error or std::exception is stored instead of thrown, so the run goes on until a command
// asks for the configuration.
LoadedConfig LoadedConfig::load(const ConfigFile& prefetched) {
  LoadedConfig loaded;
  try {
    loaded.config_ = load_config(prefetched);
  } catch (const Error& e) {
    loaded.error_ = e;
  } catch (const std::exception& e) {
    loaded.error_ = Error(e.what());
  }
  return loaded;
}

LoadedConfig LoadedConfig::of(Config config) {
  LoadedConfig loaded;
  loaded.config_ = std::move(config);
  return loaded;
}

// load and of each leave exactly one of config_ and error_ set; a stored error is rethrown on
// every call.
const Config& LoadedConfig::get() const {
  if (error_) throw *error_;
  return *config_;
}

// Example: when the administrator sets debug true and the user's own value is false, the file
// keeps false, so removing the managed file brings back the user's choice.
void save_config(const Config& config) {
  const fs::path path = config_path();
  // The user's file keeps the user's own values of what the administrator sets.
  Config own = config;
  if (const auto& m = config.managed) {
    if (m->org) own.org = m->user_org;
    if (m->fail_open) own.user.fail_open = m->user_switches.fail_open;
    if (m->audit_tool_use) own.user.audit_tool_use = m->user_switches.audit_tool_use;
    if (m->audit_prompts) own.user.audit_prompts = m->user_switches.audit_prompts;
    if (m->debug) own.user.debug = m->user_switches.debug;
    if (m->auto_upgrade) own.user.auto_upgrade = m->user_switches.auto_upgrade;
  }
  const std::string text = serialize_config(own);

  // This stat only feeds the debug log; replace_file sets mode 0600 whatever the old mode was.
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  log().debug("Saving config to {} (exists={})", path.string(), exists);
  log().debug("Creating config file with mode 0600");
  if (exists && (st.st_mode & 0777) != 0600) {
    log().debug("Fixing config file permissions (current={}, target=0600)", octal(st.st_mode));
  }
  // Written whole to a 0600 temporary file and renamed over config.json, so a
  // failed save keeps the previous file and readers never see half a file.
  common::replace_file(path, text, {.mode = 0600});
  log().debug("Config saved successfully to {}", path.string());
}

}  // namespace stelvane::config
