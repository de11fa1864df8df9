#include "upgrade/command.hpp"

#include <unistd.h>

#include <chrono>
#include <string>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/paths.hpp"
#include "logging/log.hpp"
#include "upgrade/lock.hpp"
#include "upgrade/state.hpp"

namespace stelvane::upgrade {

namespace {

spdlog::logger& log() { return logging::get("stelvane::upgrade"); }

// Whole seconds since the Unix epoch; nothing when the clock reads earlier.
std::optional<std::uint64_t> clock_seconds() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

// An error's whole chain, for a log line.
std::string describe(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->chain();
  return e.what();
}

}  // namespace

bool poll_due(bool forced, std::optional<std::uint64_t> now, std::uint64_t last_poll) {
  if (forced) return true;
  if (!now) return false;
  const std::uint64_t elapsed = last_poll > *now ? 0 : *now - last_poll;
  return elapsed >= kPollInterval;
}

void auto_upgrade_check(bool forced) {
  // A root-owned executable (the package's, or the managed install's) is
  // upgraded by the package or by `sudo stelvane upgrade`, never per user.
  if (::geteuid() != 0 && common::root_owned(common::current_executable())) return;
  remove_upgrade_copies();

  // Almost every run ends here: nothing is due. Deciding that from the state
  // alone spares the lock cycle, whose sync to storage costs far more than the
  // rest of the check (milliseconds on a busy disk). A due run is decided again
  // below, under the lock, where concurrent checks are serialised.
  if (!poll_due(forced, clock_seconds(), load_upgrade_state().last_poll)) return;

  std::optional<UpgradeLock> lock;
  try {
    lock = acquire_upgrade_lock();
  } catch (const std::exception& e) {
    logging::get("stelvane").warn("upgrade failure: {}", describe(e));
    return;
  }
  if (!lock) return;

  UpgradeState state = load_upgrade_state();
  if (!poll_due(forced, clock_seconds(), state.last_poll)) {
    lock->release();
    return;
  }
  log().info("time to upgrade");

  // Recorded before the run: a run that fails, or only hands the work to a
  // background copy, still waits a full interval before the next one.
  state.last_poll = clock_seconds().value_or(0);
  try {
    save_upgrade_state(state);
  } catch (const std::exception& e) {
    log().warn("unable to save upgrade poll state: {}", e.what());
  }

  std::optional<std::string> failure;
  try {
    (void)run_upgrade(false, *lock);
  } catch (const std::exception& e) {
    failure = describe(e);
  }
  lock->release();
  if (failure) logging::get("stelvane").warn("upgrade failure: {}", *failure);
}

UpgradeOutcome run_upgrade_command(bool force, const ProgressSink& progress) {
  log().info("Upgrading (force={}, verbose={})", force, true);
  remove_upgrade_copies();
  std::optional<UpgradeLock> lock = acquire_upgrade_lock();
  if (!lock) return {UpgradeOutcome::Kind::LockHeld, {}, {}};
  UpgradeOutcome outcome = run_upgrade(force, *lock, progress);
  lock->release();
  return outcome;
}

common::OwnedFiles owned_files() {
  using common::OwnedFile;
  return {
      {OwnedFile::Place::UserDirectory, OwnedFile::Shape::File, std::string(kStateFileName), {}, {}},
      {OwnedFile::Place::BinDirectory, OwnedFile::Shape::File, std::string(kLockFileName), {}, {}},
      {OwnedFile::Place::BinDirectory, OwnedFile::Shape::Prefix, std::string(kCopyPrefix), {}, {}},
  };
}

}  // namespace stelvane::upgrade
