/*
 * Sets descriptors up with fcntl after creating them, since the creation-time flags are not used.
 * set_descriptor_flags adds close-on-exec and, when asked, O_NONBLOCK. adopt_stream_socket adds
 * SO_NOSIGPIPE where defined, and open_stream_socket and open_pipe build on these, closing what
 * they opened when setup fails.
 */
#include "platform/sockets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <sys/socket.h>

namespace stelvane::platform {

namespace {

void close_keeping_errno(int fd) {
  // close may overwrite errno; restoring it lets the caller report the failure that led to the
  // cleanup.
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace

int set_descriptor_flags(int fd, Blocking blocking) {
  const int fd_flags = ::fcntl(fd, F_GETFD);
  // Read-modify-write keeps any descriptor flags already set.
  if (fd_flags < 0 || ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0) return -1;
  if (blocking == Blocking::No) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0) return -1;
  }
  return 0;
}

int adopt_stream_socket(int fd, Blocking blocking) {
  if (set_descriptor_flags(fd, blocking) != 0) return -1;
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return -1;
#endif
  return 0;
}

int open_stream_socket(int family, Blocking blocking) {
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (adopt_stream_socket(fd, blocking) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  return fd;
}

ssize_t send_no_sigpipe(int fd, const void* data, std::size_t size) {
#if defined(MSG_NOSIGNAL)
  return ::send(fd, data, size, MSG_NOSIGNAL);
#else
  return ::send(fd, data, size, 0);  // the socket carries SO_NOSIGPIPE
#endif
}

int open_pipe(int (&fds)[2]) {
  if (::pipe(fds) != 0) return -1;
  if (set_descriptor_flags(fds[0], Blocking::No) != 0 || set_descriptor_flags(fds[1], Blocking::No) != 0) {
    close_keeping_errno(fds[0]);
    close_keeping_errno(fds[1]);
    // Both ends become -1 so the caller holds no closed numbers.
    fds[0] = fds[1] = -1;
    return -1;
  }
  return 0;
}

}  // namespace stelvane::platform
