/*
 * Two separate checks on a file offered as the new executable, each throwing Error with a fixed
 * headline and a cause. check_header reads up to platform::kExecutableHeadSize leading bytes and
 * compares the format found there with this machine's. check_version runs the file with --version
 * under platform::run_captured limits and looks for the version among the words it printed.
 */
#include "upgrade/executable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <sys/wait.h>

#include "common/error.hpp"
#include "platform/descriptor.hpp"
#include "platform/executable.hpp"
#include "platform/process.hpp"

namespace stelvane::upgrade::executable {

namespace {

constexpr std::size_t kMaxOutput = 4096;

using platform::Fd;

// Whether `word` is one of the white-space separated words of `text`.
bool has_word(const std::string& text, std::string_view word) {
  std::istringstream in(text);
  std::string w;
  // A word with one leading "v" also matches: for "1.4.2", "v1.4.2" matches, but "1.4.20" or
  // "version1.4.2" does not.
  while (in >> w)
    if (w == word || (w.size() == word.size() + 1 && w.front() == 'v' && std::string_view(w).substr(1) == word))
      return true;
  return false;
}

}  // namespace

void check_header(const fs::path& path, std::string_view name) {
  const platform::ExecutableFormat expected = platform::expected_executable_format();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw Error::from_errno("Unable to open " + path.string(), errno);
  std::string head(platform::kExecutableHeadSize, '\0');
  std::size_t got = 0;
  // Stops early at end of file; a shorter file is judged on the bytes it has, after the resize
  // below.
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::from_errno("Unable to read " + path.string(), errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  const auto found =
      platform::read_executable_format(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
  if (!found || *found != expected)
    throw Error(fmt::format("Unable to install {}: it is not an executable for {}", name, platform::describe(expected)),
                {found ? "It is an executable for " + platform::describe(*found)
                       : std::string("It has no 64-bit ELF or Mach-O executable header")});
}

void check_version(const fs::path& path, std::string_view name, std::string_view version, const fs::path& home,
                   std::chrono::milliseconds deadline) {
  // One leading "v" is dropped, so "v2.0.1" is looked for as "2.0.1".
  const std::string_view wanted = version.starts_with('v') ? version.substr(1) : version;
  const std::string failure =
      fmt::format("Unable to install {}: running it with --version did not print version {}", name, wanted);

  platform::RunLimits limits;
  limits.environment = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "LC_ALL=C"};
  limits.deadline = deadline;
  limits.max_output = kMaxOutput;
  platform::RunOutcome run;
  // A nonzero return is an errno value from starting the run, and it is reported under the same
  // headline.
  if (const int rc = platform::run_captured({path.string(), "--version"}, limits, run); rc != 0)
    throw Error::from_errno(failure, rc);

  const int status = run.status;
  const std::string& output = run.output;
  std::optional<std::string> problem;
  // The status is examined only when the run ended by exiting. After that the order is signal,
  // nonzero exit status, then the missing version word; for the last, the cause quotes at most the
  // first 200 characters of the first output line.
  switch (run.end) {
    case platform::RunOutcome::End::Exited: break;
    case platform::RunOutcome::End::OutputTimeout:
      problem = fmt::format("no answer within {} ms", deadline.count());
      break;
    case platform::RunOutcome::End::ExitTimeout:
      problem = fmt::format("it did not exit within {} ms", deadline.count());
      break;
    case platform::RunOutcome::End::WaitFailed: problem = std::generic_category().message(run.error); break;
  }
  if (!problem) {
    if (WIFSIGNALED(status)) {
      problem = fmt::format("it ended with signal {}", WTERMSIG(status));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      problem = fmt::format("it exited with status {}", WEXITSTATUS(status));
    } else if (!has_word(output, wanted)) {
      std::string first = output.substr(0, output.find('\n'));
      if (first.size() > 200) first.resize(200);
      problem = first.empty() ? std::string("it printed nothing") : fmt::format("it printed \"{}\"", first);
    }
  }
  if (problem) throw Error(failure, {*problem});
}

}  // namespace stelvane::upgrade::executable
