/*
 * Keeps the release download site's files in <state>/releases and serves them with injectable
 * faults. publish_release copies an asset in, records its SHA-256 in a fresh release.json and
 * signs that file with the fixed Ed25519 key; sign_release signs again after hand edits.
 * ReleaseCommands connects both to the `release` subcommands. ReleaseSite::install registers
 * fault-control routes and file routes on an httplib server. Every handler shares one Impl, whose
 * mutex guards the current ReleaseFaults and the stopping flag. serve() takes a copy of the faults
 * for each request and shapes the answer from it, and stop() wakes handlers sleeping in pause().
 */
#include "releases.hpp"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/atomic_file.hpp"
#include "common/digest.hpp"
#include "common/text.hpp"
#include "upgrade/run.hpp"

namespace devcloud {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The fixed test release key (Ed25519 private key bytes). Its public half is
// the local deployment's release_public_key.
constexpr unsigned char kTestReleaseKey[32] = {
    0x4c, 0x1f, 0x84, 0x48, 0x8f, 0x33, 0x0a, 0x01, 0x96, 0x33, 0x79, 0xf7, 0xba, 0x36, 0xff, 0x68,
    0x94, 0x00, 0xd0, 0x8f, 0x20, 0x5c, 0xd3, 0x02, 0xbb, 0x9d, 0x2f, 0xb3, 0x32, 0x65, 0x89, 0xd5,
};

// Kept apart from the hook endpoint's /_devcloud/faults path, so release faults and hook faults
// are set independently.
constexpr const char* kControlPath = "/_devcloud/release-faults";

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Builds a new key object from the raw private bytes on every call, and EVP_PKEY_free releases it
// when the caller's copy goes out of scope. It throws instead of returning null, so no caller ever
// signs with a missing key.
Key test_key() {
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kTestReleaseKey, sizeof kTestReleaseKey),
          &EVP_PKEY_free);
  if (!key) throw std::runtime_error("unable to load the release key");
  return key;
}

fs::path releases_dir(const fs::path& state) { return state / "releases"; }

// Reads in binary mode so asset bytes are not altered. It throws when the file cannot be opened,
// and serve() turns that into a 500.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("unable to read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaced whole by rename, so the server never serves half a file.
void write_all(const fs::path& path, const std::string& content) { stelvane::common::replace_file(path, content); }

// Second guard behind the route pattern in install(). That pattern allows dots, so a name like
// "stelvane-.." can reach here and is refused. A name with a slash is refused too, which keeps
// lookups inside the releases folder.
bool is_asset_name(const std::string& name) {
  return name.starts_with("stelvane-") && name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

}  // namespace

// Emits every member, including those that are off, so GET on the control path always shows the
// full set.
json ReleaseFaults::to_json() const {
  return {{"delay_ms", delay_ms},
          {"release_status", release_status},
          {"signature_status", signature_status},
          {"asset_status", asset_status},
          {"truncate", truncate},
          {"wrong_checksum", wrong_checksum},
          {"endless", endless}};
}

// Starts from all-off defaults and applies only the keys present, so {} clears every fault. An
// unknown key or a bad value throws before anything is returned, so a rejected request changes
// nothing.
ReleaseFaults ReleaseFaults::from_json(const json& j) {
  if (!j.is_object()) throw std::invalid_argument("faults must be a JSON object");
  ReleaseFaults f;
  for (const auto& item : j.items()) {
    // Named references rather than structured bindings, which the lambdas below
    // could not capture before C++20 compilers caught up (clang-tidy's clang 14).
    const std::string& key = item.key();
    const json& value = item.value();
    // Accepts 0 (off) or an integer from low to high. For release_status, 0 and 503 pass, 50 fails
    // the low bound and 600 fails the high one. Non-integers such as 5.0 or "503" fail the type
    // check.
    auto number = [&](int& out, int low, int high) {
      if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > high ||
          (value.get<long long>() != 0 && value.get<long long>() < low))
        throw std::invalid_argument("\"" + key + "\" is out of range");
      // The range check above keeps the value within int before the narrowing get<int>().
      out = value.get<int>();
    };
    auto flag = [&](bool& out) {
      if (!value.is_boolean()) throw std::invalid_argument("\"" + key + "\" must be true or false");
      out = value.get<bool>();
    };
    if (key == "delay_ms") {
      number(f.delay_ms, 0, 3600000);
    } else if (key == "release_status") {
      number(f.release_status, 100, 599);
    } else if (key == "signature_status") {
      number(f.signature_status, 100, 599);
    } else if (key == "asset_status") {
      number(f.asset_status, 100, 599);
    } else if (key == "truncate") {
      flag(f.truncate);
    } else if (key == "wrong_checksum") {
      flag(f.wrong_checksum);
    } else if (key == "endless") {
      flag(f.endless);
    } else {
      throw std::invalid_argument("unknown fault \"" + key + "\"");
    }
  }
  return f;
}

// Derives the public half from the same fixed private key on every call, so it always matches what
// sign_release_text produces. The 32 raw bytes become 64 hex digits.
std::string release_public_key() {
  const Key key = test_key();
  unsigned char pub[32];
  std::size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1) throw std::runtime_error("unable to derive the key");
  return stelvane::common::hex_encode(pub, len);
}

std::string sign_release_text(const std::string& message) {
  const Key key = test_key();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // OpenSSL's Ed25519 takes no separate digest. The digest argument is null, and the whole message
  // is signed in one EVP_DigestSign call rather than through update and final steps.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("unable to sign");
  return stelvane::common::hex_encode(sig, len);
}

// Order matters here. The asset is copied first and hashed from its copy, so the checksum
// describes exactly the bytes the site serves. release.json is written next, and the signature
// comes last because it covers release.json's exact bytes.
void publish_release(const fs::path& state, const std::string& version, const fs::path& asset) {
  const fs::path dir = releases_dir(state);
  fs::create_directories(dir);
  // The stored file name comes from the upgrade code's platform asset name.
  const std::string name = stelvane::upgrade::asset_name();
  write_all(dir / name, read_all(asset));
  json doc = json::object();
  doc["version"] = version;
  // release.json is rebuilt from scratch with this one entry, so checksums written by an earlier
  // publish are dropped.
  doc["checksums"] = {{name, stelvane::common::sha256_file(dir / name)}};
  write_all(dir / "release.json", doc.dump(2) + "\n");
  sign_release(state);
  std::cout << "Published " << version << " as " << name << " (" << doc["checksums"][name].get<std::string>() << ")\n";
}

// Signs the file's current bytes, trailing newline included. Any later edit to release.json leaves
// the stored signature stale until this runs again.
void sign_release(const fs::path& state) {
  const fs::path dir = releases_dir(state);
  write_all(dir / "release.json.sig", sign_release_text(read_all(dir / "release.json")) + "\n");
}

// state_ holds a reference to `state`, so that string must outlive this object for as long as
// run() may be called.
ReleaseCommands::ReleaseCommands(CLI::App& app, const std::string& state) : state_(state) {
  // require_subcommand(1) makes a bare `release` a parse error. fallthrough() passes options the
  // subcommands do not know up to the parent app.
  auto* release = app.add_subcommand("release", "Manage the release download site")->require_subcommand(1);
  release->fallthrough();
  publish_ =
      release->add_subcommand("publish", "Publish an executable as this platform's release asset")->fallthrough();
  publish_->add_option("--version", version_, "Release version written to release.json")->required();
  publish_->add_option("--asset", asset_, "The executable to publish")->required()->check(CLI::ExistingFile);
  sign_ = release->add_subcommand("sign", "Sign release.json as it is now (after editing it by hand)")->fallthrough();
}

// Call after the app has parsed. It checks which subcommand was seen and returns nullopt when
// neither publish nor sign was.
std::optional<int> ReleaseCommands::run() {
  if (publish_->parsed()) {
    publish_release(state_, version_, asset_);
    return 0;
  }
  if (sign_->parsed()) {
    sign_release(state_);
    return 0;
  }
  return std::nullopt;
}

// State shared by every handler the site installs, on any server. The mutex guards faults and
// stopping, and stop() signals wake.
struct ReleaseSite::Impl {
  fs::path dir;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  ReleaseFaults faults;

  // Returns a copy, so a handler works from one consistent fault set even if the control route
  // changes it mid-request.
  ReleaseFaults current() {
    std::lock_guard guard(mutex);
    return faults;
  }

  // Waits up to ms milliseconds or until stopping is set. True means the full time passed; false
  // means the site is stopping and the caller should give up. With ms 0 it returns at once.
  bool pause(int ms) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
  }

  void reply_faults(httplib::Response& res) { res.set_content(current().to_json().dump(), "application/json"); }

  // Parses and validates outside the lock and assigns only on success. A bad body gets a 400 with
  // the error text and leaves the faults as they were. An empty body counts as {} and turns
  // everything off.
  void set_faults(const httplib::Request& req, httplib::Response& res) {
    try {
      const ReleaseFaults next = ReleaseFaults::from_json(req.body.empty() ? json::object() : json::parse(req.body));
      std::lock_guard guard(mutex);
      faults = next;
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(json{{"error", e.what()}}.dump(), "application/json");
      return;
    }
    reply_faults(res);
  }

  // release.json as served: with wrong checksums when that fault is on.
  std::optional<std::string> metadata(const ReleaseFaults& f) {
    // Returns nullopt when release.json is absent, so the route can answer 404. With
    // wrong_checksum, every value under "checksums" becomes 64 '0' characters while names and
    // version stay. The document is dumped again with the same two-space indent.
    std::error_code ec;
    if (!fs::is_regular_file(dir / "release.json", ec)) return std::nullopt;
    std::string text = read_all(dir / "release.json");
    if (f.wrong_checksum) {
      json doc = json::parse(text);
      for (auto& [name, sum] : doc["checksums"].items()) sum = std::string(64, '0');
      text = doc.dump(2) + "\n";
    }
    return text;
  }

  void serve(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    const ReleaseFaults f = current();
    // The delay applies before any other fault. If the site stops during it, the handler returns
    // without setting content.
    if (f.delay_ms > 0 && !pause(f.delay_ms)) return;
    auto not_found = [&] {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
    };
    auto status = [&](int code) {
      res.status = code;
      res.set_content("release site fault\n", "text/plain");
    };
    try {
      if (name == "release.json") {
        if (f.release_status > 0) return status(f.release_status);
        if (f.endless) {
          // The provider runs once per chunk. Offset 0 sends an unterminated JSON prefix, and
          // every later call sends 64 KiB of 'x', each after a 10 ms pause. It ends only when
          // pause reports stopping or the sink refuses the write.
          res.set_chunked_content_provider("application/json", [this](std::size_t offset, httplib::DataSink& sink) {
            const std::string piece =
                offset == 0 ? "{\"version\": \"9.9.9\", \"padding\": \"" : std::string(65536, 'x');
            return pause(10) && sink.write(piece.data(), piece.size());
          });
          return;
        }
        const auto text = metadata(f);
        if (!text) return not_found();
        res.set_content(*text, "application/json");
      } else if (name == "release.json.sig") {
        if (f.signature_status > 0) return status(f.signature_status);
        std::error_code ec;
        if (!fs::is_regular_file(dir / "release.json.sig", ec)) return not_found();
        // With altered checksums the signature matches the altered document, so
        // that only the checksum is wrong.
        const auto text = f.wrong_checksum ? metadata(f) : std::nullopt;
        // When wrong_checksum produced an altered document, that text is signed afresh on each
        // request. Otherwise, and also when release.json is missing, the stored signature file is
        // sent.
        res.set_content(text ? sign_release_text(*text) + "\n" : read_all(dir / "release.json.sig"), "text/plain");
      } else {
        if (f.asset_status > 0) return status(f.asset_status);
        std::error_code ec;
        // Every name other than the two metadata files is an asset request. The 404 covers both
        // refused names and missing files.
        if (!is_asset_name(name) || !fs::is_regular_file(dir / name, ec)) return not_found();
        std::string body = read_all(dir / name);
        // Cuts the body to half its length, rounded down. A 1001-byte asset is sent as a complete
        // 500-byte response.
        if (f.truncate) body.resize(body.size() / 2);
        res.set_content(body, "application/octet-stream");
      }
    } catch (const std::exception& e) {
      // Read or parse errors are logged with the request path and become a 500. An example is a
      // hand-edited release.json that is not JSON while wrong_checksum is on.
      std::cerr << "stelvane-devcloud: " << req.path << ": " << e.what() << "\n";
      res.status = 500;
      res.set_content("internal error\n", "text/plain");
    }
  }
};

// Only the releases folder is kept. Files are read fresh on each request, so a publish or sign
// takes effect without a restart.
ReleaseSite::ReleaseSite(fs::path state) : impl_(std::make_unique<Impl>()) { impl_->dir = releases_dir(state); }

ReleaseSite::~ReleaseSite() = default;

void ReleaseSite::install(httplib::Server& server) {
  // Handlers hold the raw Impl pointer, so this ReleaseSite must outlive the server's use of these
  // routes. Installing on several servers shares one Impl, so faults set through either port apply
  // to both.
  Impl* impl = impl_.get();
  server.Get(kControlPath, [impl](const httplib::Request&, httplib::Response& res) { impl->reply_faults(res); });
  server.Put(kControlPath, [impl](const httplib::Request& req, httplib::Response& res) { impl->set_faults(req, res); });
  server.Post(kControlPath,
              [impl](const httplib::Request& req, httplib::Response& res) { impl->set_faults(req, res); });
  server.Delete(kControlPath, [impl](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard guard(impl->mutex);
      // Resetting to defaults turns every fault off, and the reply then shows the cleared set.
      impl->faults = {};
    }
    impl->reply_faults(res);
  });
  // matches[1] is the captured file name. Assets are limited to names starting with "stelvane-"
  // and made of letters, digits, '_', '.' and '-'.
  server.Get(R"(/(release\.json|release\.json\.sig|stelvane-[A-Za-z0-9_.-]+))",
             [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res, req.matches[1]); });
}

// Sets stopping under the lock before notifying. A handler about to wait therefore sees the flag
// through the predicate and does not sleep out its delay, and endless responses end at their next
// pause.
void ReleaseSite::stop() {
  {
    std::lock_guard guard(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
}

}  // namespace devcloud
