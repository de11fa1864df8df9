#pragma once
// Self-upgrade entries: the `upgrade` command and the automatic check that runs
// after ordinary commands, at most once an hour.

#include <cstdint>
#include <optional>

#include "common/owned_files.hpp"
#include "upgrade/run.hpp"

namespace stelvane::upgrade {

// Seconds between two automatic upgrade runs.
inline constexpr std::uint64_t kPollInterval = 3600;

// Whether an automatic run is due: always when `forced`; otherwise when the clock
// is readable (`now` set) and at least kPollInterval seconds have passed since
// `last_poll` (a last_poll in the future counts as no time passed).
bool poll_due(bool forced, std::optional<std::uint64_t> now, std::uint64_t last_poll);

// The check after a command: removes leftover upgrade copies and, when a run is
// due (or `forced`: SLV_FORCE_UPGRADE is set), takes the lock (giving up at once
// when another process holds it), decides again on the state read under the
// lock, records the poll time and runs a quiet upgrade. Never throws; failures
// are logged.
void auto_upgrade_check(bool forced);

// The `upgrade` command's run: removes leftover copies, takes the lock and runs
// an upgrade that tells each step to `progress`; LockHeld when another process
// holds the lock. Throws Error.
UpgradeOutcome run_upgrade_command(bool force, const ProgressSink& progress);

// What the upgrade leaves on disk: its state, its lock and its copies.
common::OwnedFiles owned_files();

}  // namespace stelvane::upgrade
