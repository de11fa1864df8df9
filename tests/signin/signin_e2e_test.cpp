// Every sign-in path against the reference cloud over HTTPS on 127.0.0.1: a test
// "browser" (a shell script running curl) follows the authorization address
// through the cloud's sign-in page to the program's callback server; the second
// factor is a real TOTP code; GitHub's device flow is approved by the cloud. The
// identity tokens that come out are accepted by the cloud's JWT service.

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "cloud/nx_api.hpp"
#include "common/error.hpp"
#include "signin/signin.hpp"
#include "support/devcloud_server.hpp"
#include "support/hook_server.hpp"
#include "support/log_capture.hpp"
#include "support/signin_browser.hpp"
#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

namespace auth = signin;

// The RFC 6238 test secret "12345678901234567890" in base32.
constexpr const char* kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Runs the reference cloud's tool on the given state directory with PATH reduced to /usr/bin:/bin.
// A nonzero exit throws, which fails the test during setup. The message names args[0], so every
// caller passes at least one argument.
void devcloud(const fs::path& state, std::vector<std::string> args) {
  std::vector<std::string> argv{devcloud_exe().string(), "--state", state.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = run_process(argv, {{"PATH", "/usr/bin:/bin"}});
  if (r.status != 0) throw std::runtime_error("devcloud " + args[0] + " failed: " + r.err);
}

// Runs the tool the same way as devcloud, but hands back its standard output, trailing newline
// included. It is used for commands that print a value, such as a user's current TOTP code.
std::string devcloud_out(const fs::path& state, std::vector<std::string> args) {
  std::vector<std::string> argv{devcloud_exe().string(), "--state", state.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = run_process(argv, {{"PATH", "/usr/bin:/bin"}});
  if (r.status != 0) throw std::runtime_error("devcloud failed: " + r.err);
  return r.out;
}

// A terminal in memory: the sign-in reads what the user types from in, and writes every prompt and
// message to out, which the tests search afterwards.
struct Io {
  std::istringstream in;
  std::ostringstream out;
};

// Points both the identity toolkit and GitHub at the reference cloud's HTTPS port, under the path
// prefixes the cloud serves them on. Color is off so that output can be matched as plain text. The
// context keeps pointers to io's streams, so io must outlive every use of the returned context.
auth::Context context_for(const DevCloudServer& server, Io& io) {
  const std::string base = "https://127.0.0.1:" + std::to_string(server.tls_port());
  auth::Context c = auth::Context::deployment();
  c.identity_toolkit_url = base + "/identitytoolkit";
  c.github_url = base + "/github";
  c.in = &io.in;
  c.out = &io.out;
  c.color = false;
  return c;
}

// The JWT service accepts the identity token of a sign-in.
void expect_accepted(const DevCloudServer& server, const auth::AuthTokens& t) {
  // All three endpoints sit on the same HTTPS port. Any error thrown by get_user_jwt, such as a
  // refused token, fails the expectation.
  const std::string base = "https://127.0.0.1:" + std::to_string(server.tls_port());
  const cloud::nx_api::Endpoints at{base + "/api/v1", base, base + "/signUpStelvane"};
  EXPECT_NO_THROW(cloud::nx_api::get_user_jwt(t.id_token, at));
}

// The full browser path. The BROWSER script stands in for the browser: curl follows the redirects
// from the authorization address through the cloud's sign-in page to the callback server. Whatever
// the callback server answers with lands in page.html.
TEST(SignInEndToEnd, BrowserPath) {
  TempDir state;
  devcloud(state.path(), {"user", "add", "ada@example.com"});
  DevCloudServer server(state.path());
  // Makes the HTTPS clients trust the cloud's certificate authority until the end of the test.
  ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  const fs::path script = state.path() / "browser.sh";
  const fs::path page = state.path() / "page.html";
  // The curl line fetches "$url", which the shell text from browser_url_from_arg() must set.
  // Because -L follows every redirect, the saved page is the callback server's final answer.
  write_file(script, "#!/bin/sh\n" + browser_url_from_arg() + "curl -sSL --cacert " + server.ca_file().string() +
                         " -o " + page.string() + " \"$url\"\n");
  // BROWSER names the script as a program to run, so it needs the execute bit; owner_all gives the
  // owner read, write and execute.
  fs::permissions(script, fs::perms::owner_all);
  ScopedEnv browser("BROWSER", script.string());
  LogCapture logs({auth::kLogTarget});
  Io io;
  auth::Context ctx = context_for(server, io);
  ctx.first_callback_port = free_loopback_ports(21000);

  // The time covers the whole sign-in, browser round trip included. It is printed in the style of
  // gtest's own lines and must stay under 5 s.
  const auto start = std::chrono::steady_clock::now();
  const auth::AuthTokens t = auth::browser_sign_in(auth::OAuthProvider::Google, ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "[ measure  ] browser sign-in, start to tokens: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_LT(took, std::chrono::seconds(5));

  EXPECT_EQ(t.email, "ada@example.com");
  EXPECT_EQ(t.provider_id, "google.com");
  EXPECT_FALSE(t.refresh_token.empty());
  EXPECT_FALSE(t.local_id.empty());
  expect_accepted(server, t);
  // The tokens can come back before curl has finished writing page.html, so this waits up to 200 ×
  // 10 ms = 2 s for the success page to appear.
  for (int i = 0; i < 200 && read_file(page).find("Authentication Successful") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(read_file(page).find("Authentication Successful"), std::string::npos);
  // Neither token may appear in anything written to the sign-in's log target.
  EXPECT_EQ(logs.text().find(t.id_token), std::string::npos);
  EXPECT_EQ(logs.text().find(t.refresh_token), std::string::npos);
}

// A user with an authenticator. After the callback, the cloud shows its own two-factor form, which
// the script fills in from outside the program.
TEST(SignInEndToEnd, BrowserPathWithAuthenticatorCode) {
  TempDir state;
  devcloud(state.path(), {"user", "add", "totp@example.com", "--totp", kSecret});
  DevCloudServer server(state.path());
  ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  const std::string ca = server.ca_file().string();
  const fs::path script = state.path() / "browser.sh";
  const fs::path log = state.path() / "browser.log";
  // Ends in a slash so that the script's file names can be appended to it directly.
  const std::string dir = state.path().string() + "/";
  // Follows the sign-in to the code form, posts a wrong code, then the right one.
  write_file(script, "#!/bin/sh\nexec >" + log.string() + " 2>&1\n" + browser_url_from_arg() +
                         "final=$(curl -sSL --cacert " + ca + " -o " + dir +
                         "page.html -w '%{url_effective}' \"$url\")\n" +
                         "token=$(sed -n 's/.*name=\"token\" type=\"hidden\" value=\"\\([^\"]*\\)\".*/\\1/p' " + dir +
                         "page.html)\n" + "origin=$(echo \"$final\" | sed -E 's#^(http://[^/]+)/.*#\\1#')\n" +
                         "grep -q 'Two-Factor Authentication' " + dir + "page.html && echo form\n" + "code=$(" +
                         devcloud_exe().string() + " --state " + state.path().string() +
                         " user totp totp@example.com)\n" + "first=$(echo $code | cut -c1)\n" +
                         "wrong=$(( (first + 1) % 10 ))$(echo $code | cut -c2-)\n" + "curl -sS -o " + dir +
                         "wrong.txt -w '%{http_code}\\n' -d \"code=$wrong&token=$token\" \"$origin/mfa/verify\"\n" +
                         "cat " + dir + "wrong.txt; echo\n" + "curl -sS -o " + dir +
                         "right.html -w '%{http_code}\\n' -d \"code=$code&token=$token\" \"$origin/mfa/verify\"\n" +
                         "grep -q 'Authentication Successful' " + dir + "right.html && echo done\n");
  fs::permissions(script, fs::perms::owner_all);
  ScopedEnv browser("BROWSER", script.string());
  Io io;
  auth::Context ctx = context_for(server, io);
  ctx.first_callback_port = free_loopback_ports(21000);
  // The script can still be running when the tokens come back, because the callback server answers
  // only after the right code was posted.
  const auth::AuthTokens t = auth::browser_sign_in(auth::OAuthProvider::Microsoft, ctx);
  EXPECT_EQ(t.email, "totp@example.com");
  EXPECT_EQ(t.provider_id, "microsoft.com");
  expect_accepted(server, t);
  std::string seen;
  // Polls the script's log for up to 300 × 10 ms = 3 s, until the final "done" shows up.
  for (int i = 0; i < 300; ++i) {
    seen = read_file(log);
    if (seen.find("done\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The log line by line: "form" once the two-factor page was reached, then the 401 status and
  // plain-text body for the wrong code, then 200 and "done" for the right one. The wrong code
  // changes only the first digit, (d + 1) mod 10, so 287082 becomes 387082 and 912345 becomes
  // 012345.
  EXPECT_EQ(seen, "form\n401\nInvalid or expired verification code.\n200\ndone\n");
}

// Standard input whose lines are made when they are asked for, from what the
// program has printed so far.
class LineFeeder : public std::streambuf {
 public:
  // next must return the following line with its newline, or nullopt for end of input.
  explicit LineFeeder(std::function<std::optional<std::string>()> next) : next_(std::move(next)) {}

 protected:
  // The istream calls this only once the current line has been read to its end, and only then is
  // next_ asked for a new one. So each line is produced at the moment the program reads, after
  // everything it printed before that.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const auto line = next_();
    // nullopt becomes end of file, which the sign-in reports as cancelled input.
    if (!line) return traits_type::eof();
    // The line is stored in buf_ because the get area points into it; buf_ must stay unchanged
    // until the next underflow.
    buf_ = *line;
    setg(buf_.data(), buf_.data(), buf_.data() + buf_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::function<std::optional<std::string>()> next_;
  std::string buf_;
};

// With --mfa-max-attempts 2, the cloud refuses the sign-in at the second wrong code, before the
// program's own three attempts run out.
TEST(SignInEndToEnd, ManualPathWithTooManyWrongCodes) {
  TempDir state;
  devcloud(state.path(), {"user", "add", "totp@example.com", "--totp", kSecret});
  DevCloudServer server(state.path(), {"--mfa-max-attempts", "2"});
  ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  Io io;
  auth::Context ctx = context_for(server, io);
  std::string code = devcloud_out(state.path(), {"user", "totp", "totp@example.com"});
  // Drops the newline devcloud printed after the code.
  code.pop_back();
  // Always six digits and never equal to the current code: 100000 + (c + 1) mod 900000 stays
  // within 100000..999999. For example, 287082 gives 387083 and 999999 gives 200000.
  const std::string wrong = std::to_string(100000 + (std::stoi(code) + 1) % 900000);
  int asked = 0;
  // The user opens the printed address on another device and pastes where the
  // browser ended, then types two wrong codes.
  LineFeeder feeder([&]() -> std::optional<std::string> {
    // Read 1 is the pasted callback address and reads 2 and 3 are the wrong code; a fourth read
    // gets end of input.
    ++asked;
    if (asked > 1) return asked <= 3 ? std::optional<std::string>(wrong + "\n") : std::nullopt;
    const std::string out = io.out.str();
    const auto at = out.find("\n  https://") + 3;
    const std::string uri = out.substr(at, out.find('\n', at) - at);
    httplib::Client c("https://127.0.0.1:" + std::to_string(server.tls_port()));
    c.set_ca_cert_path(server.ca_file().string());
    // Only the part from /identitytoolkit on is requested from the cloud's port. The test expects
    // a 302 whose Location is the program's callback address, which is what a user would copy from
    // the browser's address bar.
    auto res = c.Get(uri.substr(uri.find("/identitytoolkit")));
    // Any answer other than a 302 ends the input, so the sign-in fails with a cancelled-input
    // error instead of the expected message.
    if (!res || res->status != 302) return std::nullopt;
    return res->get_header_value("Location") + "\n";
  });
  std::istream in(&feeder);
  ctx.in = &in;
  std::string error;
  try {
    auth::manual_sign_in(auth::OAuthProvider::Google, ctx);
  } catch (const Error& e) {
    error = e.message();
  }
  EXPECT_EQ(error, "Too many failed attempts. Please try logging in again.");
  // Three reads: the address and two codes. The cloud's refusal after the second code ended the
  // prompting before a third code was asked for.
  EXPECT_EQ(asked, 3);
  // The first prompt carries no attempt number and the second shows 2/3. The program counts its
  // own three attempts even though the cloud allows only two.
  EXPECT_NE(io.out.str().find("Enter the 6-digit code from Authenticator app.\nMFA Code Invalid code. Please try "
                              "again.\nMFA Code (attempt 2/3) "),
            std::string::npos)
      << io.out.str();
}

// The cloud approves the device code by itself and asks for no wait between polls, which leaves
// the program's minimum as the only delay.
TEST(SignInEndToEnd, GitHubDeviceFlow) {
  TempDir state;
  devcloud(state.path(), {"user", "add", "octo@example.com"});
  DevCloudServer server(state.path(), {"--github-auto-approve", "1", "--github-interval", "0"});
  ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  LogCapture logs({auth::kLogTarget});
  Io io;
  const auth::Context ctx = context_for(server, io);
  const auto start = std::chrono::steady_clock::now();
  // true asks for no browser to be opened; the device address is only printed.
  const auth::AuthTokens t = auth::github_device_sign_in(true, ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  // One real poll, which waits the 5-second minimum first.
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_EQ(t.email, "octo@example.com");
  EXPECT_EQ(t.provider_id, "github.com");
  expect_accepted(server, t);
  // The printed lifetime is the 900 seconds the reference cloud gives its device codes.
  EXPECT_NE(io.out.str().find("Waiting for authorization (expires in 900 seconds)...\nGitHub authorization "
                              "successful, exchanging for Firebase token...\n"),
            std::string::npos)
      << io.out.str();
  EXPECT_EQ(logs.text().find(t.id_token), std::string::npos);
}

// Approval is given on the command line while the program polls. The user has only an SMS second
// factor, which the program cannot complete.
TEST(SignInEndToEnd, GitHubApprovalOnTheCommandLineAndSmsOnlyUser) {
  TempDir state;
  devcloud(state.path(), {"user", "add", "sms@example.com", "--sms"});
  DevCloudServer server(state.path());
  ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  Io io;
  auth::Context ctx = context_for(server, io);
  // Polls wait no real time; the user approves after the second poll.
  int polls = 0;
  // Replaces the real sleep, so polls cost no time; every wait is expected to be the 5 s minimum.
  // At the third sleep, just before the third poll, the code printed after "Enter code: " (12
  // characters) is approved with the tool, so that poll receives the token.
  ctx.sleep = [&](std::chrono::seconds s) {
    EXPECT_EQ(s.count(), 5);
    if (++polls == 3) {
      const std::string out = io.out.str();
      const auto at = out.find("Enter code: ") + 12;
      devcloud(state.path(), {"github", "approve", out.substr(at, out.find('\n', at) - at)});
    }
  };
  std::string error;
  try {
    auth::github_device_sign_in(true, ctx);
  } catch (const Error& e) {
    error = e.message();
  }
  // The token exchange answers with an SMS-only challenge, which becomes this two-line message.
  EXPECT_EQ(error,
            "MFA is required but only TOTP (authenticator app) is supported.\nPlease ensure you have an authenticator "
            "app configured.");
  // Exactly three polls, the third being the first one after approval.
  EXPECT_EQ(polls, 3);
}

TEST(SignInEndToEnd, GitHubRefusals) {
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  // Each row starts the cloud with its own flags. In row three a slow_down comes before the error;
  // in the last row the device code request itself answers 503.
  const std::vector<Row> rows = {
      {{"--github-error", "access_denied"}, "Authorization was denied by the user."},
      {{"--github-error", "expired_token"}, "Authorization expired. Please run the command again to get a new code."},
      {{"--github-slow-down", "1", "--github-error", "unsupported_grant_type"},
       "GitHub authorization failed: unsupported_grant_type - "},
      {{"--route-fault", "github-device-code={\"status\":503,\"body\":\"down\"}"},
       "Failed to request GitHub device code: HTTP 503"},
  };
  for (const auto& row : rows) {
    // args[1] names the row in failure output.
    SCOPED_TRACE(row.args[1]);
    TempDir state;
    devcloud(state.path(), {"user", "add", "octo@example.com"});
    DevCloudServer server(state.path(), row.args);
    ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
    Io io;
    auth::Context ctx = context_for(server, io);
    // Waits between polls, and the longer ones after slow_down, cost no real time.
    ctx.sleep = [](std::chrono::seconds) {};
    std::string error;
    try {
      auth::github_device_sign_in(true, ctx);
    } catch (const Error& e) {
      error = e.message();
    }
    EXPECT_EQ(error, row.error);
  }
}

// The cloud breaks createAuthUri in three ways: an error status, an unparsable answer and a closed
// connection. Each must end the manual flow with its own message. The typed callback line is there
// so that only the failing call can stop the flow.
TEST(SignInEndToEnd, IdentityRouteFaults) {
  struct Row {
    std::string fault;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"create-auth-uri={\"status\":500,\"body\":\"{}\"}", "Failed to create auth URI: HTTP 500"},
      {"create-auth-uri={\"garbage\":true}", "Failed to parse createAuthUri response"},
      {"create-auth-uri={\"close\":true}", "Failed to create auth URI"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    TempDir state;
    DevCloudServer server(state.path(), {"--route-fault", row.fault});
    ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
    Io io;
    io.in.str("/callback?code=x\n");
    std::string error;
    try {
      auth::manual_sign_in(auth::OAuthProvider::Google, context_for(server, io));
    } catch (const Error& e) {
      error = e.message();
    }
    EXPECT_EQ(error, row.error);
  }
}

// Checks the reference cloud's code generator against fixed timestamps, given through --at as
// seconds since the epoch. The other tests rely on this generator for real second-factor codes.
TEST(SignInEndToEnd, ReferenceCloudTotpFollowsRfc6238) {
  TempDir state;
  devcloud(state.path(), {"user", "add", "t@example.com", "--totp", kSecret});
  // RFC 6238 appendix B (SHA-1), last six digits.
  struct Row {
    const char* at;
    const char* code;
  };
  for (const Row& row :
       {Row{"59", "287082"}, Row{"1111111109", "081804"}, Row{"1234567890", "005924"}, Row{"20000000000", "353130"}})
    EXPECT_EQ(devcloud_out(state.path(), {"user", "totp", "t@example.com", "--at", row.at}),
              std::string(row.code) + "\n");
}

}  // namespace
}  // namespace stelvane::test
