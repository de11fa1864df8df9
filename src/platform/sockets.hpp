#pragma once
// Sockets and descriptors set up the same way on every platform, with the calls
// both systems have: no SOCK_CLOEXEC/SOCK_NONBLOCK type flags, no pipe2 (macOS
// has neither), and SIGPIPE kept away from writes to a peer that has gone.

#include <cstddef>

#include <sys/types.h>

namespace stelvane::platform {

enum class Blocking { Yes, No };

// A stream socket of `family`, closed across exec, non-blocking when asked, and
// one that never raises SIGPIPE where the system has a socket option for that
// (SO_NOSIGPIPE on macOS; on Linux send_no_sigpipe's flag does it). Returns the
// descriptor, or -1 with errno set (nothing is left open).
int open_stream_socket(int family, Blocking blocking);

// send(2) on a socket from open_stream_socket that fails with EPIPE instead of
// raising SIGPIPE when the peer has gone.
ssize_t send_no_sigpipe(int fd, const void* data, std::size_t size);

// A pipe whose both ends are closed across exec and non-blocking. Returns 0, or
// -1 with errno set (nothing is left open).
int open_pipe(int (&fds)[2]);

// Marks `fd` close-on-exec and, when asked, non-blocking. Returns 0 or -1 with errno.
int set_descriptor_flags(int fd, Blocking blocking);

// Sets a socket made elsewhere (accept(2)) up like one from open_stream_socket:
// close-on-exec, non-blocking when asked, no SIGPIPE. Returns 0 or -1 with errno.
int adopt_stream_socket(int fd, Blocking blocking);

}  // namespace stelvane::platform
