// The platform seam: both platforms' rules (directories, names, executable
// formats) checked on this machine, and the portable system calls (socket and
// pipe set-up without type flags, SIGPIPE-free sends, detached processes) run for real.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "common/atomic_file.hpp"
#include "platform/directories.hpp"
#include "platform/executable.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/sockets.hpp"
#include "platform/target.hpp"
#include "platform/url_opener.hpp"
#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

using platform::Arch;
using platform::Container;
using platform::ExecutableFormat;
using platform::Os;

// Each case gives the variables as an optional (absent means unset) and the config and data bases
// expected for one system; an absent expected value means no directory can be derived.
TEST(PlatformDirectories, EachPlatformsRule) {
  using P = std::optional<fs::path>;
  struct Case {
    Os os;
    P home, xdg_config, xdg_data;
    P config, data;
  };
  const P none;
  // On macOS both bases come from home alone and XDG values are ignored. On Linux an XDG value is
  // used only when absolute; otherwise the base falls back to home/.config or home/.local/share,
  // and with neither there is none.
  const std::vector<Case> cases = {
      {Os::MacOS, "/Users/a", none, none, "/Users/a/Library/Application Support",
       "/Users/a/Library/Application Support"},
      // macOS does not follow the XDG convention.
      {Os::MacOS, "/Users/a", "/x/conf", "/x/data", "/Users/a/Library/Application Support",
       "/Users/a/Library/Application Support"},
      {Os::MacOS, none, "/x/conf", "/x/data", none, none},
      {Os::Linux, "/home/a", none, none, "/home/a/.config", "/home/a/.local/share"},
      {Os::Linux, "/home/a", "/x/conf", "/x/data", "/x/conf", "/x/data"},
      // A relative XDG directory is ignored.
      {Os::Linux, "/home/a", "conf", "data", "/home/a/.config", "/home/a/.local/share"},
      {Os::Linux, none, "/x/conf", none, "/x/conf", none},
      {Os::Linux, none, none, none, none, none},
  };
  for (const auto& c : cases) {
    // The trace names the system, home and XDG config, with "-" for unset, so a failing row can be
    // told apart from its neighbours.
    SCOPED_TRACE(::testing::Message() << (c.os == Os::MacOS ? "macos" : "linux") << " home=" << c.home.value_or("-")
                                      << " config=" << c.xdg_config.value_or("-"));
    const platform::DirectoryEnvironment env{
        .home = c.home, .xdg_config_home = c.xdg_config, .xdg_data_home = c.xdg_data};
    EXPECT_EQ(platform::config_base(c.os, env), c.config);
    EXPECT_EQ(platform::data_base(c.os, env), c.data);
  }
}

TEST(PlatformNames, AssetNamesOpenerAndExecutableFormat) {
  struct Case {
    Os os;
    Arch arch;
    const char* asset;
    const char* opener;
    const char* format;
  };
  // Each row ties a system and processor to the asset name built from "stelvane", the command that
  // opens URLs, and the text describing the executable format.
  const std::vector<Case> cases = {
      {Os::MacOS, Arch::X86_64, "stelvane-macos-x64", "open", "Mach-O x86_64"},
      {Os::MacOS, Arch::Arm64, "stelvane-macos-arm64", "open", "Mach-O arm64"},
      {Os::Linux, Arch::X86_64, "stelvane-linux-x64", "xdg-open", "ELF x86_64"},
      {Os::Linux, Arch::Arm64, "stelvane-linux-arm64", "xdg-open", "ELF arm64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(platform::asset_name("stelvane", c.os, c.arch), c.asset);
    EXPECT_EQ(platform::url_opener(c.os), c.opener);
    EXPECT_EQ(platform::describe(platform::executable_format_for(c.os, c.arch)), c.format);
  }
}

// Reads at most kExecutableHeadSize bytes; resizing to gcount shortens the buffer for a shorter
// file, so the reader sees only real bytes and never zero padding.
std::vector<std::uint8_t> head_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> head(platform::kExecutableHeadSize);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

// The test binary's own head is read, so the format found must match what this platform expects;
// the last check ties this suite to ELF platforms.
TEST(PlatformExecutable, TheBuiltProgramHasThisPlatformsFormat) {
  const auto format = platform::read_executable_format(head_of(exe_path()));
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(*format, platform::expected_executable_format());
  EXPECT_EQ(platform::expected_executable_format().container, Container::Elf);
}

// Little-endian 32-bit words, as Mach-O headers are stored on both processors.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
  // Each value is written low byte first, so 0x01000007 becomes 07 00 00 01; the result is then
  // zero-padded to 32 bytes, which is why the truncated Mach-O case is spelled out byte by byte.
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  out.resize(32, 0);
  return out;
}

// Builds a 64-byte ELF head: the four magic bytes, class, data encoding and version 1, zeros up to
// 16, then e_type and e_machine as low-byte-first 16-bit values at offsets 16 and 18, and zeros up
// to 64.
std::vector<std::uint8_t> elf(std::uint8_t cls, std::uint8_t data, std::uint16_t type, std::uint16_t machine) {
  std::vector<std::uint8_t> out{0x7f, 'E', 'L', 'F', cls, data, 1};
  out.resize(16, 0);
  for (std::uint16_t v : {type, machine}) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  out.resize(64, 0);
  return out;
}

TEST(PlatformExecutable, ReadsTheFormatFromTheHeader) {
  using F = std::optional<ExecutableFormat>;
  const F none;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> head;
    F format;
  };
  // Among these cases only 64-bit little-endian executables (and the ELF PIE) for x86_64 or arm64
  // are accepted; libraries, objects, 32-bit, universal, other processors, truncated heads,
  // scripts and empty input all give none.
  const std::vector<Case> cases = {
      {"Mach-O x86_64 executable", words({0xfeedfacf, 0x01000007, 3, 2}),
       ExecutableFormat{Container::MachO, Arch::X86_64}},
      {"Mach-O arm64 executable", words({0xfeedfacf, 0x0100000c, 0, 2}),
       ExecutableFormat{Container::MachO, Arch::Arm64}},
      {"Mach-O arm64 dynamic library", words({0xfeedfacf, 0x0100000c, 0, 6}), none},
      {"32-bit Mach-O", words({0xfeedface, 7, 3, 2}), none},
      {"universal Mach-O", words({0xbebafeca, 2, 0x07000001, 3}), none},
      {"Mach-O for PowerPC 64", words({0xfeedfacf, 0x01000012, 0, 2}), none},
      {"truncated Mach-O", std::vector<std::uint8_t>{0xcf, 0xfa, 0xed, 0xfe, 7, 0, 0, 1}, none},
      {"ELF x86_64 PIE", elf(2, 1, 3, 62), ExecutableFormat{Container::Elf, Arch::X86_64}},
      {"ELF AArch64 executable", elf(2, 1, 2, 183), ExecutableFormat{Container::Elf, Arch::Arm64}},
      {"ELF relocatable object", elf(2, 1, 1, 62), none},
      {"32-bit ELF", elf(1, 1, 2, 3), none},
      {"big-endian ELF", elf(2, 2, 2, 62), none},
      {"ELF RISC-V", elf(2, 1, 2, 243), none},
      {"truncated ELF", std::vector<std::uint8_t>{0x7f, 'E', 'L', 'F', 2, 1}, none},
      {"shell script", std::vector<std::uint8_t>{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}, none},
      {"empty", {}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::read_executable_format(c.head), c.format);
  }
}

// current_executable must give an absolute path with every link already resolved, since it equals
// its own canonical form, and it must name this test binary.
TEST(PlatformExecutable, RunningExecutableIsTheTestBinaryResolved) {
  const fs::path running = common::current_executable();
  EXPECT_TRUE(running.is_absolute());
  EXPECT_EQ(running, fs::canonical(running));
  EXPECT_EQ(running.filename(), "stelvane_tests");
}

// Close-on-exec must be set in every mode; O_NONBLOCK must be set exactly when non-blocking was
// asked for.
void expect_flags(int fd, bool nonblocking) {
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "close-on-exec";
  EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, nonblocking) << "non-blocking";
}

// For both modes and both address families the descriptor must be a stream socket whose flags,
// read back through fcntl, match the mode asked for.
TEST(PlatformSockets, DescriptorsAreSetUpWithoutTypeFlags) {
  for (auto blocking : {platform::Blocking::Yes, platform::Blocking::No}) {
    SCOPED_TRACE(blocking == platform::Blocking::No ? "non-blocking" : "blocking");
    for (int family : {AF_INET, AF_INET6}) {
      const int fd = platform::open_stream_socket(family, blocking);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      int type = 0;
      socklen_t len = sizeof type;
      ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
      EXPECT_EQ(type, SOCK_STREAM);
      expect_flags(fd, blocking == platform::Blocking::No);
      ::close(fd);
    }
  }
  int fds[2] = {-1, -1};
  ASSERT_EQ(platform::open_pipe(fds), 0) << std::strerror(errno);
  expect_flags(fds[0], true);
  expect_flags(fds[1], true);
  // Non-blocking: reading the empty pipe returns at once.
  char byte = 0;
  // With the write end still open, reading an empty non-blocking pipe fails at once with EAGAIN
  // instead of waiting.
  EXPECT_EQ(::read(fds[0], &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(fds[0]);
  ::close(fds[1]);

  // An invalid family makes open_stream_socket return -1 with errno set.
  EXPECT_EQ(platform::open_stream_socket(-1, platform::Blocking::Yes), -1);
  EXPECT_NE(errno, 0);
}

// Writing to a peer that has closed its end fails with EPIPE; the process, with
// SIGPIPE at its default action as the program's users leave it, lives on. Run in
// a child process, since the failure being tested would end the test binary.
TEST(PlatformSockets, SendToAGonePeerFailsWithoutSigpipe) {
  // In the child: bind to loopback with port 0, read back the port given, connect, then accept and
  // close the peer. Exit codes 10 to 14 name the step that failed; 0 means a send failed with
  // EPIPE or ECONNRESET and the process lived.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // At the default action a SIGPIPE would end the child, whatever the test runner does with it.
    std::signal(SIGPIPE, SIG_DFL);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ::_exit(10);
    const int fd = platform::open_stream_socket(AF_INET, platform::Blocking::Yes);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(11);
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) ::_exit(12);
    ::close(peer);
    // The first send may still be taken; the peer's reset makes the next fail.
    const char data[] = "x";
    // Up to 100 sends 10 ms apart, about one second, for the peer's reset to arrive; exit 14 if
    // none fails.
    for (int i = 0; i < 100; ++i) {
      if (platform::send_no_sigpipe(fd, data, 1) < 0) ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 13);
      ::usleep(10'000);
    }
    ::_exit(14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Death by a signal means send_no_sigpipe let SIGPIPE through; this is checked first since the
  // exit status means nothing then.
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Reports whether SIGPIPE is pending; only a blocked SIGPIPE can stay pending, since at the
// default action an unblocked one ends the process.
bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// A write to a pipe whose reader is gone, inside the guard: EPIPE, and no
// SIGPIPE left behind. A SIGPIPE pending before the guard stays pending. Run in a
// child process with SIGPIPE at its default action.
TEST(PlatformSignals, SigpipeGuardDiscardsOnlyItsOwnSignal) {
  // Without a pending signal the guard must absorb the SIGPIPE its write raises, and the later
  // unguarded write must then kill the child. With one blocked and raised first, it must still be
  // pending after the guard.
  for (bool pending_before : {false, true}) {
    SCOPED_TRACE(pending_before ? "pending before" : "none pending");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::signal(SIGPIPE, SIG_DFL);
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      if (pending_before) {
        ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
        ::raise(SIGPIPE);
      }
      int fds[2];
      if (::pipe(fds) != 0) ::_exit(10);
      ::close(fds[0]);
      {
        platform::SigpipeGuard guard;
        // Exit 11 means the guarded write did not fail with EPIPE; 12 means the pending state
        // changed; 13 means the last write did not end the child.
        if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) ::_exit(11);
      }
      if (sigpipe_pending() != pending_before) ::_exit(12);
      if (pending_before) ::_exit(0);  // still blocked: it would end the process once let through
      // The mask is back as it was: SIGPIPE reaches the process again.
      (void)::write(fds[1], "x", 1);
      ::_exit(13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (pending_before) {
      ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
      EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    }
  }
}

// The fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session.
std::array<long, 3> group_and_session(const std::string& stat) {
  // Parsing starts after the last ')' because the command name in parentheses may itself hold
  // spaces or ')'; +2 skips ") ". The state letter is read and dropped.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  in >> state >> ppid >> pgrp >> session;
  return {ppid, pgrp, session};
}

TEST(PlatformProcess, DetachedChildrenLeadTheirGroupOrSessionWithNullStreams) {
  for (auto detach : {platform::Detach::ProcessGroup, platform::Detach::Session}) {
    const bool session = detach == platform::Detach::Session;
    SCOPED_TRACE(session ? "session" : "process group");
    TempDir dir;
    const fs::path out = dir.path() / "out";
    // Read through command substitutions: the shell may point its own standard
    // output at a file while it runs a command redirected there.
    const std::string script =
        "s=$(cat /proc/$$/stat); a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); "
        "c=$(readlink /proc/$$/fd/2); printf '%s\\n' \"$s\" \"$a\" \"$b\" \"$c\" > " +
        out.string() + ".tmp; mv " + out.string() + ".tmp " + out.string();
    pid_t pid = 0;
    // spawn_detached returns 0 on success and fills pid; the shell is a direct child of this
    // process, so waitpid can reap it.
    ASSERT_EQ(platform::spawn_detached({"sh", "-c", script}, detach, platform::Lookup::Search, pid), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(fs::exists(out));
    std::istringstream lines(read_file(out));
    std::string stat, line;
    std::getline(lines, stat);
    const auto [ppid, pgrp, sid] = group_and_session(stat);
    EXPECT_EQ(ppid, ::getpid());
    // Both modes must make the shell the leader of a process group of its own.
    EXPECT_EQ(pgrp, pid) << "leads its own process group";
    if (session) {
      EXPECT_EQ(sid, pid) << "leads its own session";
    } else {
      EXPECT_EQ(sid, ::getsid(0)) << "stays in this session";
    }
    // The next three lines hold where descriptors 0, 1 and 2 of the shell point; each must be
    // /dev/null.
    for (int fd = 0; fd < 3; ++fd) {
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_EQ(line, "/dev/null") << "descriptor " << fd;
    }
  }
}

TEST(PlatformProcess, FailuresToStartAreReported) {
  struct Case {
    std::vector<std::string> argv;
    platform::Lookup lookup;
  };
  // A missing absolute path, a name not found on PATH and an empty argv must each make
  // spawn_detached return non-zero.
  const std::vector<Case> cases = {
      {{"/nonexistent/stelvane-test-program"}, platform::Lookup::Path},
      {{"stelvane-test-no-such-command"}, platform::Lookup::Search},
      {{}, platform::Lookup::Path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv[0]);
    pid_t pid = 0;
    EXPECT_NE(platform::spawn_detached(c.argv, platform::Detach::ProcessGroup, c.lookup, pid), 0);
  }
}

}  // namespace
}  // namespace stelvane::test
