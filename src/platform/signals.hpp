#pragma once
// SIGPIPE around writes that do not go through send_no_sigpipe (TLS libraries
// write with write(2), and pipes have no flag for it).

#include <signal.h>

namespace stelvane::platform {

// Blocks SIGPIPE on the calling thread for the life of the object. A SIGPIPE
// raised meanwhile by a write to a peer that has gone is discarded when the
// object ends (the write itself fails with EPIPE); one that was already pending
// before is left as it was. Uses sigpending and sigwait, which both systems
// have (macOS has no sigtimedwait).
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool already_pending_ = false;
  bool blocked_ = false;
};

}  // namespace stelvane::platform
