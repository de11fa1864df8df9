#pragma once
// Self-upgrade entries: the `upgrade` command and the automatic check that runs
// after ordinary commands, at most once an hour.

#include <cstdint>
#include <optional>

#include "upgrade/poll.hpp"

namespace stelvane::upgrade {

using poll::UpgradeOutcome;

// Seconds between two automatic upgrade runs.
inline constexpr std::uint64_t kPollInterval = 3600;

// Whether an automatic run is due: always when `forced`; otherwise when the clock
// is readable (`now` set) and at least kPollInterval seconds have passed since
// `last_poll` (a last_poll in the future counts as no time passed).
bool poll_due(bool forced, std::optional<std::uint64_t> now, std::uint64_t last_poll);

// The check after a command: removes leftover upgrade copies and, when a run is
// due (or SLV_FORCE_UPGRADE is set), takes the lock (giving up at once when
// another process holds it), decides again on the state read under the lock,
// records the poll time and runs a quiet upgrade. Never throws; failures are
// logged.
void auto_upgrade_check();

// Removes leftover copies, takes the lock and runs a verbose upgrade; LockHeld
// when another process holds the lock. Throws Error.
UpgradeOutcome run_upgrade_command(bool force);

// The `upgrade` command: runs the upgrade and prints its outcome.
void upgrade_command(bool force);

}  // namespace stelvane::upgrade
