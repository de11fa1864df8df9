#include "platform/signals.hpp"

#include <pthread.h>

namespace stelvane::platform {

namespace {

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  already_pending_ = sigpipe_pending();
  blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
}

SigpipeGuard::~SigpipeGuard() {
  if (!blocked_) return;
  // sigwait returns at once here: the signal is pending and blocked.
  if (!already_pending_ && sigpipe_pending()) {
    int taken = 0;
    sigwait(&pipe_, &taken);
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace stelvane::platform
