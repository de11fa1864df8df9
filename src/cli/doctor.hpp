#pragma once
// The doctor command: prints the health checks of this machine, as text or JSON.

namespace stelvane::cli {

// Prints the report; returns whether every check passed (the exit status is 1
// otherwise).
bool doctor(bool json);

}  // namespace stelvane::cli
