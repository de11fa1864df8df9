#pragma once
// The environment variables the program reads, taken once at start-up. Every
// lookup goes through `environment()`; nothing else reads the process
// environment (child processes are still started with the whole of it).

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace stelvane::platform {

// Every variable the program reads, and only those: the snapshot copies these
// and nothing else.
inline constexpr std::array<std::string_view, 28> kEnvironmentVariables = {
    // directories
    "HOME",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "STELVANE_CONFIG_DIR",
    "STELVANE_DATA_DIR",
    "STELVANE_BIN_DIR",
    "TMPDIR",
    // the assistants' own folders
    "CODEX_HOME",
    "OPENCODE_CONFIG",
    "COPILOT_HOME",
    // terminal and browser
    "NO_COLOR",
    "TERM",
    "BROWSER",
    "SSH_CLIENT",
    "SSH_TTY",
    // network
    "https_proxy",
    "HTTPS_PROXY",
    "http_proxy",
    "HTTP_PROXY",
    "no_proxy",
    "NO_PROXY",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    // logging
    "SPDLOG_LEVEL",
    // upgrades
    "SLV_FORCE_UPGRADE",
    "SLV_ALLOW_MISSING_CHECKSUM",
    "SLV_UPGRADE_URL",
    "SLV_RELEASE_PUBLIC_KEY",
};

// The name of one of kEnvironmentVariables. Only a constant naming a listed
// variable converts: any other name fails the build.
class EnvName {
 public:
  consteval EnvName(const char* name) : index_(find(name)) {}

  std::size_t index() const { return index_; }
  std::string_view text() const { return kEnvironmentVariables[index_]; }

 private:
  static consteval std::size_t find(std::string_view name) {
    for (std::size_t i = 0; i < kEnvironmentVariables.size(); ++i) {
      if (kEnvironmentVariables[i] == name) return i;
    }
    throw "not a variable of kEnvironmentVariables";  // a compile-time error, never thrown
  }

  std::size_t index_;
};

// The values of kEnvironmentVariables at one moment, in one buffer.
class Environment {
 public:
  // This process's values of the listed variables, now.
  static Environment capture();

  // The value's bytes as they were (not checked for UTF-8); nothing when unset.
  std::optional<std::string_view> get(EnvName name) const;

 private:
  static constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
  struct Span {
    std::size_t offset = kUnset;
    std::size_t size = 0;
  };

  std::string bytes_;
  std::array<Span, kEnvironmentVariables.size()> spans_{};
};

// The snapshot of this process: the one last installed, else one captured on
// the first call.
const Environment& environment();
// Makes `env` the snapshot that environment() answers from. The program does
// this once, at start-up; a test does it after changing the environment.
// Snapshots installed earlier stay valid (references to them remain usable).
void install_environment(Environment env);

}  // namespace stelvane::platform
