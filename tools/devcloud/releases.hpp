#pragma once
// The reference cloud's release download site: release.json with the assets'
// SHA-256 checksums, its detached Ed25519 signature release.json.sig (hexadecimal
// text), and the assets under their platform names ("stelvane-linux-x64"). The
// files live in <state>/releases; `release publish` fills it, the server serves
// it with injectable faults.
//
// Releases are signed with a fixed test key pair whose public half is the local
// deployment's release_public_key. It is a test key: never use it for anything
// that leaves the machine.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace CLI {
class App;
}
namespace httplib {
class Server;
}

namespace devcloud {

// Misbehaviour of the release site, set through PUT /_devcloud/release-faults.
struct ReleaseFaults {
  int delay_ms = 0;             // wait this long before answering any release file
  int release_status = 0;       // answer release.json with this status
  int signature_status = 0;     // answer release.json.sig with this status
  int asset_status = 0;         // answer assets with this status
  bool truncate = false;        // send only the first half of an asset
  bool wrong_checksum = false;  // release.json (signed anew) carries wrong checksums
  bool endless = false;         // release.json never ends: 64 KiB every 10 ms until the client leaves

  nlohmann::json to_json() const;
  // Members absent are off; throws std::invalid_argument for bad ones.
  static ReleaseFaults from_json(const nlohmann::json& j);
};

// The public key (64 hexadecimal digits) matching the site's signatures.
std::string release_public_key();
// The signature of `message` as 128 hexadecimal digits.
std::string sign_release_text(const std::string& message);

// Stores `asset` as this platform's asset of release `version` and writes a
// signed release.json naming it with its checksum.
void publish_release(const std::filesystem::path& state, const std::string& version,
                     const std::filesystem::path& asset);
// Signs the release.json that is there now (after it was edited by hand).
void sign_release(const std::filesystem::path& state);

// The `release` subcommands. After parsing, run() performs the chosen one and
// returns its exit status, or nothing when none was chosen.
class ReleaseCommands {
 public:
  ReleaseCommands(CLI::App& app, const std::string& state);
  std::optional<int> run();

 private:
  const std::string& state_;
  CLI::App* publish_ = nullptr;
  CLI::App* sign_ = nullptr;
  std::string version_;
  std::string asset_;
};

// Serves the release files of a state folder.
class ReleaseSite {
 public:
  explicit ReleaseSite(std::filesystem::path state);
  ~ReleaseSite();
  void install(httplib::Server& server);
  // Wakes handlers waiting out a delay.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devcloud
