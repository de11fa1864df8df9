/*
 * Keeps the reference cloud's state as JSON files in one directory and serves it to two kinds of
 * callers. Each writing Store method takes an exclusive flock on the directory's lock file through
 * DirLock, reads the whole file, changes it in memory and replaces it whole, so writers in
 * separate processes take turns. snapshot() instead caches a parsed view of orgs.json and
 * rules.json, keyed by each file's inode, size and modification time, and rebuilds it only when
 * one of those changes. The event log is appended to through one descriptor that stays open for
 * the Store's lifetime, guarded by its own mutex.
 */
#include "state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <sys/file.h>
#include <sys/stat.h>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/uuid.hpp"

namespace devcloud {

using nlohmann::json;

namespace {

// Callers pass errno captured right after the failing call, so that later calls cannot overwrite
// it before the message is built.
[[noreturn]] void fail_errno(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// Holds an exclusive advisory lock on the state directory's lock file.
class DirLock {
 public:
  // Blocks until the lock is granted. A signal that interrupts flock yields EINTR and the loop
  // retries, while any other failure throws. The file is created if missing, and its content is
  // never used.
  explicit DirLock(const fs::path& dir) {
    const fs::path file = dir / ".lock";
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) fail_errno("Unable to open " + file.string(), errno);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) fail_errno("Unable to lock " + file.string(), errno);
    }
  }
  // Closing the only descriptor releases the flock, so the lock lasts exactly as long as this
  // object's scope.
  ~DirLock() { ::close(fd_); }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_ = -1;
};

// A missing file is not an error and yields `fallback`. A file that exists but cannot be opened,
// or that holds invalid JSON, throws runtime_error naming the file.
json read_json(const fs::path& file, json fallback) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (!fs::exists(file)) return fallback;
    throw std::runtime_error("Unable to read " + file.string());
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    return json::parse(text.str());
  } catch (const json::exception& e) {
    throw std::runtime_error("Unable to parse " + file.string() + ": " + e.what());
  }
}

// write() may accept fewer bytes than asked, so the loop skips past what was written and repeats
// until the view is empty. EINTR is retried and other errors throw.
void write_all(int fd, std::string_view data, const fs::path& file) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("Unable to write " + file.string(), errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Replaces `file` whole through the program's file writer (a reader never sees a
// half-written state file).
void write_json(const fs::path& file, const json& value) {
  try {
    stelvane::common::replace_file(file, value.dump(2) + "\n");
  } catch (const stelvane::Error& e) {
    // Rewraps the writer's error chain as runtime_error, so callers see one exception type for I/O
    // failures.
    throw std::runtime_error("Unable to replace " + file.string() + ": " + e.chain());
  }
}

// Optional adapter fields are left out when they are empty or null, and org_from_json restores the
// same defaults, so an Org survives a round trip through the file unchanged. ready_at_ms is stored
// under the key "ready_at".
json org_to_json(const Org& org) {
  json adapters = json::array();
  for (const auto& a : org.adapters) {
    json item = {{"name", a.name}, {"secret", a.secret}};
    if (!a.installation_key.empty()) item["installation_key"] = a.installation_key;
    if (!a.record.is_null()) item["record"] = a.record;
    adapters.push_back(std::move(item));
  }
  json keys = json::array();
  for (const auto& k : org.installation_keys) keys.push_back({{"iid", k.iid}, {"tags", k.tags}, {"desc", k.desc}});
  return {{"oid", org.oid},
          {"name", org.name},
          {"adapters", adapters},
          {"members", org.members},
          {"ready_at", org.ready_at_ms},
          {"installation_keys", keys}};
}

// Only "oid", each adapter's name and secret, and each key's iid are required; at() throws when
// one of them is missing. Absent optional keys fall back to empty strings, zero or null.
Org org_from_json(const json& j) {
  Org org;
  org.oid = j.at("oid").get<std::string>();
  org.name = j.value("name", "");
  for (const auto& a : j.value("adapters", json::array()))
    org.adapters.push_back({a.at("name").get<std::string>(), a.at("secret").get<std::string>(),
                            a.value("installation_key", ""), a.value("record", json())});
  org.members = j.value("members", std::vector<std::string>{});
  org.ready_at_ms = j.value("ready_at", std::int64_t{0});
  for (const auto& k : j.value("installation_keys", json::array()))
    org.installation_keys.push_back({k.at("iid").get<std::string>(), k.value("tags", ""), k.value("desc", "")});
  return org;
}

// Reads orgs.json, lets `change` modify the organization `oid` and writes it back.
template <class F>
void update_org(const fs::path& dir, const std::string& oid, F&& change) {
  // The caller must already hold DirLock, because this function reads, changes and rewrites
  // orgs.json without locking. Only the first entry with a matching oid is changed, and the file
  // is written only when such an entry is found.
  json doc = read_json(dir / "orgs.json", json::object());
  json& list = doc["orgs"];
  // In a fresh directory doc["orgs"] has just been created as null, so it falls through to the
  // unknown-organization error.
  if (list.is_array()) {
    for (json& item : list) {
      if (item.value("oid", "") != oid) continue;
      Org org = org_from_json(item);
      change(org);
      // The entry is rebuilt entirely from the Org, so any stored keys that Org does not model are
      // dropped on every update.
      item = org_to_json(org);
      write_json(dir / "orgs.json", doc);
      return;
    }
  }
  throw std::invalid_argument("unknown organization " + oid);
}

json rule_to_json(const StoredRule& r) {
  return {{"name", r.name}, {"detect", r.detect}, {"respond", r.respond}, {"enabled", r.enabled}, {"tags", r.tags}};
}

// A rule must have "name" and "detect". "respond" defaults to an empty array, "enabled" to true
// and "tags" to none.
StoredRule rule_from_json(const json& j) {
  return {j.at("name").get<std::string>(), j.at("detect"), j.value("respond", json::array()), j.value("enabled", true),
          j.value("tags", std::vector<std::string>{})};
}

// Reads without DirLock and depends on writers replacing files whole, so it sees either the old
// orgs.json or the new one.
std::vector<Org> orgs_from_file(const fs::path& dir) {
  std::vector<Org> out;
  for (const auto& j : read_json(dir / "orgs.json", json::object()).value("orgs", json::array()))
    out.push_back(org_from_json(j));
  return out;
}

}  // namespace

// Linear search by exact name, returning null when nothing matches. The pointer points into
// `adapters` and stays valid only while this Org lives and its adapter list is unchanged.
const Adapter* Org::find_adapter(const std::string& adapter) const {
  const auto it = std::find_if(adapters.begin(), adapters.end(), [&](const Adapter& a) { return a.name == adapter; });
  return it == adapters.end() ? nullptr : &*it;
}

// Exact string comparison, so addresses that differ only in letter case count as different
// members.
bool Org::has_member(const std::string& email) const {
  return std::find(members.begin(), members.end(), email) != members.end();
}

bool Org::has_installation_key(const std::string& iid) const {
  return std::any_of(installation_keys.begin(), installation_keys.end(),
                     [&](const InstallationKey& k) { return k.iid == iid; });
}

// The pointer refers into the snapshot's own vector. Holding the shared_ptr from Store::snapshot()
// keeps it valid even after a newer snapshot replaces the cached one.
const Snapshot::Entry* Snapshot::find(const std::string& oid) const {
  const auto it = std::find_if(orgs.begin(), orgs.end(), [&](const Entry& e) { return e.org.oid == oid; });
  return it == orgs.end() ? nullptr : &*it;
}

std::string new_uuid() { return stelvane::common::uuid_v4(); }

// Permissions are reset to owner-only even when the directory already existed. The path is then
// made canonical, so every file path built from dir_ is absolute.
Store::Store(fs::path dir) : dir_(std::move(dir)) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) throw std::runtime_error("Unable to create " + dir_.string() + ": " + ec.message());
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace, ec);
  dir_ = fs::canonical(dir_);
}

Store::~Store() {
  if (events_fd_ >= 0) ::close(events_fd_);
}

// A missing file yields the default Signature (mtime_ns -1), so a file that disappears counts as a
// change while one that stays missing does not. The inode catches a replacement by rename even
// when size and time match. Example: 12 s and 500 ns give mtime_ns 12000000500.
Store::Signature Store::signature(const fs::path& file) const {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {static_cast<std::uintmax_t>(st.st_ino), static_cast<std::uintmax_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The mutex lets only one caller rebuild at a time. A published Snapshot is never modified, so
// callers may keep their shared_ptr across rebuilds.
std::shared_ptr<const Snapshot> Store::snapshot() {
  std::lock_guard guard(snapshot_mutex_);
  const Signature orgs_sig = signature(dir_ / "orgs.json");
  const Signature rules_sig = signature(dir_ / "rules.json");
  // The signatures are taken before the files are read. If a write lands during the rebuild, the
  // stored signature is the older one, and the next call rebuilds again.
  if (snapshot_ && orgs_sig == orgs_sig_ && rules_sig == rules_sig_) return snapshot_;

  auto next = std::make_shared<Snapshot>();
  const json all_rules = read_json(dir_ / "rules.json", json::object());
  for (auto& org : orgs_from_file(dir_)) {
    Snapshot::Entry entry{std::move(org), {}};
    // rules.json maps each oid to an array of rules. Organizations without an entry get no rules,
    // and rules under an oid that is absent from orgs.json are ignored.
    if (const auto it = all_rules.find(entry.org.oid); it != all_rules.end()) {
      for (const auto& j : *it) {
        const StoredRule rule = rule_from_json(j);
        if (!rule.enabled) continue;
        // A rule whose compilation throws is logged and skipped, so one bad rule does not keep the
        // organization or its other rules out of the snapshot.
        try {
          entry.rules.emplace_back(rule.name, rule.detect, rule.respond);
        } catch (const std::exception& e) {
          std::cerr << "stelvane-devcloud: skipping rule " << rule.name << " of " << entry.org.oid << ": " << e.what()
                    << "\n";
        }
      }
    }
    next->orgs.push_back(std::move(entry));
  }
  // The cache and signatures change only after a complete rebuild. If reading or parsing throws,
  // the previous snapshot stays and the next call tries again.
  snapshot_ = std::move(next);
  orgs_sig_ = orgs_sig;
  rules_sig_ = rules_sig;
  return snapshot_;
}

Org Store::create_org(const std::string& name, const std::string& owner, std::int64_t ready_at_ms) {
  // The lock is held across the read and the write, so a writer in another process cannot lose
  // this addition. push_back on a missing "orgs" key turns it into a one-element array.
  DirLock lock(dir_);
  json doc = read_json(dir_ / "orgs.json", json::object());
  Org org;
  org.oid = new_uuid();
  org.name = name;
  if (!owner.empty()) org.members.push_back(owner);
  org.ready_at_ms = ready_at_ms;
  doc["orgs"].push_back(org_to_json(org));
  write_json(dir_ / "orgs.json", doc);
  return org;
}

std::vector<Org> Store::list_orgs() const { return orgs_from_file(dir_); }

// Parses the whole file on each call and returns the first organization with that oid.
std::optional<Org> Store::find_org(const std::string& oid) const {
  for (auto& org : orgs_from_file(dir_))
    if (org.oid == oid) return std::move(org);
  return std::nullopt;
}

std::string Store::add_installation_key(const std::string& oid, const std::string& tags, const std::string& desc) {
  DirLock lock(dir_);
  // The id is made before the update so it can be returned. If the organization is unknown, the
  // exception propagates and the file stays unchanged.
  std::string iid = new_uuid();
  update_org(dir_, oid, [&](Org& org) { org.installation_keys.push_back({iid, tags, desc}); });
  return iid;
}

void Store::put_adapter(const std::string& oid, const Adapter& adapter) {
  DirLock lock(dir_);
  update_org(dir_, oid, [&](Org& org) {
    // Removing any adapter of the same name before appending means a replaced adapter moves to the
    // end of the list.
    std::erase_if(org.adapters, [&](const Adapter& a) { return a.name == adapter.name; });
    org.adapters.push_back(adapter);
  });
}

bool Store::add_profile(const std::string& email, const json& profile) {
  DirLock lock(dir_);
  json doc = read_json(dir_ / "profiles.json", json::object());
  json& users = doc["users"];
  // A "users" value that is not an object is reset to an empty object. An existing address is
  // never overwritten; the method returns false without writing.
  if (!users.is_object()) users = json::object();
  if (users.contains(email)) return false;
  users[email] = profile;
  write_json(dir_ / "profiles.json", doc);
  return true;
}

void Store::put_rule(const std::string& oid, const StoredRule& rule) {
  // Compiling before taking the lock rejects a malformed rule without touching any file. Whatever
  // the constructor throws reaches the caller.
  CompiledRule check(rule.name, rule.detect, rule.respond);  // throws when malformed
  DirLock lock(dir_);
  // The organization is checked under the same lock that guards the rules.json rewrite, so the oid
  // exists at the moment the rule is filed.
  const auto orgs = orgs_from_file(dir_);
  if (std::none_of(orgs.begin(), orgs.end(), [&](const Org& o) { return o.oid == oid; }))
    throw std::invalid_argument("unknown organization " + oid);
  json doc = read_json(dir_ / "rules.json", json::object());
  json& list = doc[oid];
  if (!list.is_array()) list = json::array();
  // A rule matched by name is replaced where it stands. A new name goes to the end, which keeps
  // the creation order that snapshot() relies on.
  const auto it =
      std::find_if(list.begin(), list.end(), [&](const json& j) { return j.value("name", "") == rule.name; });
  if (it != list.end()) {
    *it = rule_to_json(rule);
  } else {
    list.push_back(rule_to_json(rule));
  }
  write_json(dir_ / "rules.json", doc);
}

// Returns every stored rule, disabled ones included, without taking the lock.
std::vector<StoredRule> Store::rules(const std::string& oid) const {
  std::vector<StoredRule> out;
  const json doc = read_json(dir_ / "rules.json", json::object());
  if (const auto it = doc.find(oid); it != doc.end())
    for (const auto& j : *it) out.push_back(rule_from_json(j));
  return out;
}

void Store::append_event(const json& record) {
  // A compact dump stays on one line, and error_handler_t::replace substitutes invalid UTF-8
  // instead of throwing.
  const std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  // The line is built before locking, and the mutex covers only the lazy open and the write, so
  // lines from different threads do not interleave. O_APPEND places each write at the current end
  // of the file.
  std::lock_guard guard(events_mutex_);
  if (events_fd_ < 0) {
    events_fd_ = ::open(events_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (events_fd_ < 0) fail_errno("Unable to open " + events_path().string(), errno);
  }
  write_all(events_fd_, line, events_path());
}

void Store::write_server_info(const json& info) {
  DirLock lock(dir_);
  write_json(dir_ / "server.json", info);
}

std::optional<json> Store::server_info() const {
  // The null fallback maps a missing file to nullopt. A file holding the literal null reads as
  // nullopt as well.
  const json info = read_json(dir_ / "server.json", json());
  if (info.is_null()) return std::nullopt;
  return info;
}

}  // namespace devcloud
