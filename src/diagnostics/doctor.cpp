/*
 * Runs the health checks of `stelvane doctor` and gathers each result as a Finding in one Report,
 * in a fixed order: version, configuration, installed executable, assistants' hooks, coverage,
 * certificate trust, proxy, then a round trip to the hook endpoint. The configuration that
 * check_config returns feeds the later steps: its fail_open goes to check_coverage, and its team
 * URL decides which destination the proxy check judges and whether the round trip runs at all. The
 * round trip is sent only when a team is configured and the proxy setting could be read.
 * Report::healthy turns false as soon as any finding has Status::Fail.
 */
#include "diagnostics/doctor.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <sys/stat.h>

#include "assistants/registry.hpp"
#include "cloud/query.hpp"
#include "common/build_info.hpp"
#include "common/error.hpp"
#include "common/fileio.hpp"
#include "common/paths.hpp"
#include "common/shell_words.hpp"
#include "common/utf8.hpp"
#include "config/loader.hpp"
#include "diagnostics/coverage.hpp"
#include "http/client.hpp"
#include "platform/environment.hpp"
#include "platform/executable.hpp"

namespace stelvane::diagnostics {

namespace fs = std::filesystem;

namespace {

// The fix offered whenever no usable team is configured, the file cannot be parsed, or the
// endpoint answers 401, 403 or 404.
constexpr const char* kJoin = "stelvane join-team <team URL> (the URL comes from the team's administrator)";

// latency_ms stays empty here; only check_cloud fills it in afterwards.
Finding finding(std::string id, Status status, std::string summary, std::string fix = {}) {
  return Finding{std::move(id), status, std::move(summary), std::move(fix), std::nullopt};
}

// The configuration file: found, parses, owner-only, team set. Returns the
// configuration when it could be read.
std::optional<config::Config> check_config(std::vector<Finding>& out) {
  // Declared outside the try so the failure below can still name the path; if config_path itself
  // throws, the path in that message is empty.
  fs::path path;
  std::optional<std::string> text;
  try {
    path = config::config_path();
    // An empty optional means there is no file, and every branch below reads it that way.
    text = common::read_file_if_exists(path);
  } catch (const Error& e) {
    out.push_back(finding("config.file", Status::Fail, e.chain(), "check the permissions of " + path.string()));
    return std::nullopt;
  }
  // The administrator's settings are read in every case, so they can stand in for a missing user
  // file.
  const std::optional<config::Managed> managed = config::read_managed();
  // Called last on each path that gets past the missing-file checks, so "config.managed" follows
  // the file, mode and team findings; the paths that return early with a failure do not report it.
  auto note_managed = [&] {
    if (managed)
      out.push_back(
          finding("config.managed", Status::Ok, "Settings locked by the administrator in " + managed->path.string()));
  };
  // No user file, but the administrator names a team: the defaults with the managed settings
  // applied are the configuration, and the missing file is only Info.
  if (!text && managed && managed->org) {
    out.push_back(finding("config.file", Status::Info,
                          "No configuration file at " + path.string() + "; the administrator's settings apply"));
    std::optional<config::Config> config = config::apply_managed(config::default_config(), managed);
    out.push_back(
        finding("config.team", Status::Ok, "Team " + (config->org.name.empty() ? config->org.oid : config->org.name)));
    note_managed();
    return config;
  }
  // No file and no managed team: there is nothing left to check, so no mode or team finding is
  // added.
  if (!text) {
    out.push_back(finding("config.file", Status::Fail, "No configuration file at " + path.string(), kJoin));
    return std::nullopt;
  }
  std::optional<config::Config> config;
  try {
    // The team reported below is the one after the managed settings are applied over the parsed
    // file.
    config = config::apply_managed(config::parse_config(*text), managed);
    out.push_back(finding("config.file", Status::Ok, "Configuration read from " + path.string()));
  } catch (const Error& e) {
    // On a parse failure config stays empty, yet the mode check below still runs on the file,
    // since the secret may be in it regardless.
    out.push_back(finding("config.file", Status::Fail, "Unable to parse " + path.string() + ": " + e.chain(),
                          "move " + path.string() + " aside, then run " + kJoin));
  }
  struct stat st {};
  // When stat fails, no mode finding is added at all.
  if (::stat(path.c_str(), &st) == 0) {
    // 07777 keeps the permission bits and the setuid, setgid and sticky bits. For example, st_mode
    // 0100644 gives 0644, which fails; only exactly 0600 passes, so 0400 fails too.
    unsigned mode = st.st_mode & 07777;
    if (mode == 0600) {
      out.push_back(finding("config.mode", Status::Ok, "Mode 0600"));
    } else {
      out.push_back(finding("config.mode", Status::Fail,
                            fmt::format("Mode {:04o}: the file holds the team's hook secret", mode),
                            "chmod 600 " + path.string()));
    }
  }
  if (config) {
    // A team counts as configured when its URL is set; the summary shows the name, or the oid when
    // the name is empty.
    if (config->org.url.empty()) {
      out.push_back(finding("config.team", Status::Fail, "No team is configured", kJoin));
    } else {
      out.push_back(finding("config.team", Status::Ok,
                            "Team " + (config->org.name.empty() ? config->org.oid : config->org.name)));
    }
  }
  note_managed();
  return config;
}

// First asks whether both paths are the same file (through links or hard links), then compares the
// two files byte for byte. Any read error counts as different, and errors from equivalent are
// swallowed by ec.
bool same_contents(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  try {
    return common::read_file(a) == common::read_file(b);
  } catch (const Error&) {
    return false;
  }
}

// Reports only the first problem, in order: missing, not executable for this process (access
// checks X_OK with the real user and group), then a different build from the one running.
void check_executable(std::vector<Finding>& out, const fs::path& installed) {
  std::error_code ec;
  if (!fs::exists(installed, ec)) {
    out.push_back(finding("executable", Status::Fail, "No executable at " + installed.string(), "stelvane install"));
    return;
  }
  if (::access(installed.c_str(), X_OK) != 0) {
    out.push_back(finding("executable", Status::Fail, installed.string() + " is not executable",
                          "chmod 755 " + installed.string()));
    return;
  }
  // If the running executable cannot be located, ec is set, the build comparison is skipped, and
  // the finding is Ok.
  fs::path running = platform::running_executable(ec);
  if (!ec && !same_contents(running, installed)) {
    out.push_back(finding("executable", Status::Warn,
                          installed.string() + " is another build than the running " + running.string(),
                          running.string() + " install (places this build), or stelvane upgrade"));
    return;
  }
  out.push_back(finding("executable", Status::Ok, installed.string()));
}

// One finding per assistant under "assistant.<id>": Info when not detected, Warn when its hooks
// cannot be read or none are the program's, Fail when a hook's program is missing or is not the
// installed executable.
void check_assistants(std::vector<Finding>& out, const fs::path& installed) {
  for (const auto& factory : assistants::registry()) {
    std::string id = "assistant." + std::string(factory->id());
    std::string name(factory->display_name());
    std::string reinstall = "stelvane install --providers " + std::string(factory->id());
    assistants::ProviderInfo info = factory->discover();
    if (!info.detected) {
      out.push_back(finding(id, Status::Info, name + " not detected"));
      continue;
    }
    std::vector<assistants::HookEntry> own;
    try {
      // is_own_hook keeps the program's own entries only. The catch below takes only Error; any
      // other exception leaves this function.
      for (auto& entry : factory->create()->list_hooks()) {
        if (assistants::is_own_hook(entry)) own.push_back(std::move(entry));
      }
    } catch (const Error& e) {
      // Unreadable or missing: no hook of the program runs, as when none is installed.
      out.push_back(finding(id, Status::Warn, name + " detected, its hooks cannot be read: " + e.chain(), reinstall));
      continue;
    }
    if (own.empty()) {
      out.push_back(finding(id, Status::Warn, name + " detected, no hooks installed", reinstall));
      continue;
    }
    std::string broken;
    for (const auto& entry : own) {
      fs::path program = command_program(entry.command);
      std::error_code ec;
      if (!fs::exists(program, ec)) {
        broken = entry.hook_type + " runs " + program.string() + ", which does not exist";
      } else if (!fs::equivalent(program, installed, ec)) {
        broken = entry.hook_type + " runs " + program.string() + ", not the installed " + installed.string();
      }
      if (!broken.empty()) break;
    }
    if (!broken.empty()) {
      out.push_back(finding(id, Status::Fail, name + ": " + broken, reinstall));
    } else {
      out.push_back(finding(id, Status::Ok, fmt::format("{}: {} hook(s) installed", name, own.size())));
    }
  }
}

void check_trust(std::vector<Finding>& out) {
  http::TrustStore store = http::current_trust_store();
  // parts names the sources, for example "bundle F and directory D"; missing keeps the last source
  // that is absent, so when both are absent it names the directory.
  std::string parts;
  std::string missing;
  std::error_code ec;
  if (!store.file.empty()) {
    parts = "bundle " + store.file;
    if (!fs::exists(store.file, ec)) missing = store.file;
  }
  if (!store.dir.empty()) {
    parts += (parts.empty() ? "directory " : " and directory ") + store.dir;
    if (!fs::is_directory(store.dir, ec)) missing = store.dir;
  }
  const platform::Environment& env = platform::environment();
  // This only labels where the settings came from; the store itself comes from
  // current_trust_store.
  const bool from_env = env.get("SSL_CERT_FILE") || env.get("SSL_CERT_DIR");
  std::string summary =
      "Trusted certificates from " + parts + (from_env ? " (SSL_CERT_FILE/SSL_CERT_DIR)" : " (system default)");
  if (!missing.empty()) {
    out.push_back(finding("trust", Status::Fail, summary + ": " + missing + " does not exist",
                          "point SSL_CERT_FILE or SSL_CERT_DIR at an existing bundle or directory"));
  } else {
    out.push_back(finding("trust", Status::Ok, summary));
  }
}

// The proxy a request to the hook endpoint takes. False when the setting is invalid.
bool check_proxy(std::vector<Finding>& out, const std::string& url) {
  // An empty URL means no team: the general HTTPS proxy from the environment is reported instead.
  // Any Error, from parse_proxy or proxy_for, gives Fail and false, and run_checks then skips the
  // round trip.
  try {
    if (url.empty()) {
      http::ProxyEnvironment env = http::proxy_environment();
      out.push_back(finding("proxy", Status::Ok,
                            env.https_proxy.empty() ? "HTTPS requests go direct"
                                                    : "HTTPS requests go through the proxy " +
                                                          http::parse_proxy(env.https_proxy).display()));
      return true;
    }
    const std::string& destination = url;
    bool tls = destination.starts_with("https://");
    std::string rest =
        destination.substr(destination.find("://") == std::string::npos ? 0 : destination.find("://") + 3);
    std::string authority = rest.substr(0, rest.find('/'));
    std::string host = authority;
    int port = tls ? 443 : 80;
    // A ']' after the last colon means that colon lies inside an IPv6 literal: "[::1]" keeps the
    // default port, while "[::1]:8443" splits into "[::1]" and 8443. atoi turns a non-numeric port
    // into 0.
    if (auto colon = authority.rfind(':');
        colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
      host = authority.substr(0, colon);
      port = std::atoi(authority.c_str() + colon + 1);
    }
    auto proxy = http::proxy_for(tls, host, port, http::proxy_environment());
    out.push_back(
        finding("proxy", Status::Ok,
                proxy ? "Hook requests go through the proxy " + proxy->display() : "Hook requests go direct"));
    return true;
  } catch (const Error& e) {
    out.push_back(finding("proxy", Status::Fail, common::printable_text(e.chain()),
                          "fix https_proxy / HTTPS_PROXY (http://[user:password@]host:port)"));
    return false;
  }
}

// One real request to the hook endpoint: a notification the cloud does not record.
void check_cloud(std::vector<Finding>& out, const config::Config& config) {
  // Timing starts before the client is assembled, so the latency covers building the request as
  // well as the network.
  auto start = std::chrono::steady_clock::now();
  try {
    cloud::query::HookClient client;
    cloud::query::HookUrl url = cloud::query::split_hook_url(config.org.url);
    client.endpoint = url.endpoint;
    client.secret = url.secret;
    client.config = &config;
    http::Request req;
    req.method = "POST";
    req.url = client.endpoint;
    // The secret taken from the team URL travels in the nx-secret header.
    req.header("nx-secret", client.secret);
    req.json(cloud::query::build_request(client, "notify", nlohmann::json{{"type", "doctor"}}),
             "application/json; charset=UTF-8");
    req.timeout = std::chrono::seconds(cloud::query::kTimeoutSeconds);
    http::Response res = http::request(std::move(req));
    long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    Finding f;
    if (res.ok()) {
      f = finding("cloud", Status::Ok, fmt::format("Hook endpoint {} answered in {} ms", client.endpoint, ms));
    } else {
      // Only 401, 403 and 404 get kJoin as their fix; other statuses get none. The body goes
      // through printable_text with a limit of 200.
      f = finding("cloud", Status::Fail,
                  fmt::format("Hook endpoint {} answered with status {}: {}", client.endpoint, res.status,
                              common::printable_text(res.body, 200)),
                  res.status == 401 || res.status == 403 || res.status == 404 ? kJoin : "");
    }
    // Latency is recorded for any answer, successful or not, but not when the request throws.
    f.latency_ms = ms;
    out.push_back(std::move(f));
  } catch (const Error& e) {
    out.push_back(finding("cloud", Status::Fail, common::printable_text(e.chain()),
                          "check the network and the proxy settings (https_proxy, no_proxy); the hooks answer "
                          "according to fail_open meanwhile (stelvane configure --fail-open true|false)"));
  }
}

}  // namespace

const char* status_name(Status status) {
  switch (status) {
    case Status::Ok: return "ok";
    case Status::Info: return "info";
    case Status::Warn: return "warn";
    case Status::Fail: return "fail";
  }
  // Reached only for a value outside the four enumerators.
  return "fail";
}

bool Report::healthy() const {
  for (const auto& f : findings) {
    if (f.status == Status::Fail) return false;
  }
  return true;
}

nlohmann::ordered_json Report::to_json() const {
  nlohmann::ordered_json doc;
  doc["healthy"] = healthy();
  doc["version"] = build::kVersion;
  doc["build_id"] = build::kBuildId;
  doc["checks"] = nlohmann::ordered_json::array();
  for (const auto& f : findings) {
    nlohmann::ordered_json item;
    item["id"] = f.id;
    item["status"] = status_name(f.status);
    item["summary"] = f.summary;
    // An empty fix is written as JSON null, not as an empty string.
    item["fix"] = f.fix.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(f.fix);
    if (f.latency_ms) item["latency_ms"] = *f.latency_ms;
    doc["checks"].push_back(std::move(item));
  }
  return doc;
}

// first_word yields nothing for a command the shell could not split (an unmatched quote, say); the
// raw first word is used then.
std::string command_program(const std::string& command) {
  // A command the shell could not read is shown as it stands.
  return common::shell_words::first_word(command).value_or(std::string(common::shell_words::first_raw_word(command)));
}

Report run_checks() {
  Report report;
  auto& out = report.findings;
  // Always present and always Ok, so the report names the build even when everything else fails.
  out.push_back(finding("version", Status::Ok,
                        fmt::format("{} {} (build {})", build::kProgramName, build::kVersion, build::kBuildId)));
  std::optional<config::Config> config = check_config(out);

  // Stays empty when the location cannot be determined; check_assistants still runs with it, so
  // every hook is then reported as not the installed one.
  fs::path installed;
  try {
    installed = common::installed_executable_path();
    check_executable(out, installed);
  } catch (const Error& e) {
    out.push_back(finding("executable", Status::Fail, e.chain(), "set HOME or STELVANE_BIN_DIR"));
  }
  check_assistants(out, installed);
  // fail_open is passed only when a configuration was read; otherwise check_coverage gets nullopt
  // and skips the fail_closed comparison.
  check_coverage(out, config ? std::optional<bool>(config->user.fail_open) : std::nullopt);
  check_trust(out);

  bool team = config && !config->org.url.empty();
  bool proxy_ok = check_proxy(out, team ? config->org.url : std::string());
  // Without a team the round trip is a Fail of its own. With a team but an unreadable proxy
  // setting, no "cloud" finding is added at all.
  if (!team) {
    out.push_back(finding("cloud", Status::Fail, "No round trip: no team is configured", kJoin));
  } else if (proxy_ok) {
    check_cloud(out, *config);
  }
  return report;
}

}  // namespace stelvane::diagnostics
