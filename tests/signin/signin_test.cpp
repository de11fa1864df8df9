// Sign-in against identity-toolkit and GitHub stand-ins on 127.0.0.1 whose answers
// each test scripts: the callback server's request table, the manual flow through
// standard input, the second factor at the terminal, and the GitHub poll loop
// with a clock that only moves when the loop sleeps.

#include "signin/signin.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "common/error.hpp"
#include "resources/resources.hpp"
#include "support/hook_server.hpp"
#include "support/log_capture.hpp"
#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

using nlohmann::json;
namespace auth = signin;

// Secrets the stand-ins hand out; none may show up in a log line.
constexpr const char* kIdToken = "id-token-SECRET-1";
constexpr const char* kRefreshToken = "refresh-token-SECRET-2";
constexpr const char* kCode = "authcode-SECRET-3";
constexpr const char* kPending = "pending-SECRET-4";
constexpr const char* kDeviceCode = "device-SECRET-5";
constexpr const char* kAccessToken = "gho_SECRET-6";
// The `state` of the authorization address the toolkit stand-in hands out.
constexpr const char* kState = "state-of-this-sign-in";

struct Recorded {
  std::string path;
  std::string body;
};

// An HTTP server on 127.0.0.1 that answers POSTs with scripted handlers and
// records what it got.
class StandIn {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Every POST goes through one catch-all route. The handler for the exact path is copied out
  // under the lock and run after the lock is released, so a handler may itself call on() or
  // requests() without taking mutex_ twice. A path with no handler gets 404 but is still recorded.
  StandIn() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard g(mutex_);
        requests_.push_back({req.path, req.body});
        const auto it = handlers_.find(req.path);
        if (it != handlers_.end()) h = it->second;
      }
      if (h) {
        h(req, res);
      } else {
        res.status = 404;
      }
    });
    // Binding before the listener thread starts makes port_ known as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The server loop runs on its own thread. The constructor returns only once the server is
    // running, so a test's first request never meets a closed port.
    thread_ = std::thread([this] {
      block_sigpipe_in_this_thread();
      server_.listen_after_bind();
    });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return on the server thread; without it, join would wait
  // forever.
  ~StandIn() {
    server_.stop();
    thread_.join();
  }

  // Replaces any handler for the same path, even while requests are arriving. This lets a test
  // override one route after script_toolkit.
  void on(const std::string& path, Handler h) {
    std::lock_guard g(mutex_);
    handlers_[path] = std::move(h);
  }
  // Returns a copy taken under the lock, so callers can iterate while the server keeps recording.
  std::vector<Recorded> requests() const {
    std::lock_guard g(mutex_);
    return requests_;
  }
  std::vector<Recorded> requests_to(const std::string& path) const {
    std::vector<Recorded> out;
    for (auto& r : requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<Recorded> requests_;
};

// Sends body as compact JSON with the given status.
void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// A completed sign-in as signInWithIdp would answer it. expiresIn is sent as a string.
json tokens_body() {
  return {{"idToken", kIdToken},
          {"refreshToken", kRefreshToken},
          {"expiresIn", "3600"},
          {"localId", "uid-1"},
          {"email", "ada@example.com"}};
}

// A second-factor challenge with two enrolled factors, SMS first and TOTP second, so choosing the
// factor must skip the entry without totpInfo. factor_name is shown on the browser form, which
// lets a test check that it is HTML-escaped.
json challenge_body(const std::string& factor_name = "Work phone app") {
  return {
      {"mfaPendingCredential", kPending},
      {"mfaInfo",
       json::array({{{"mfaEnrollmentId", "enr-sms"}, {"phoneInfo", "+1***"}},
                    {{"mfaEnrollmentId", "enr-totp"}, {"displayName", factor_name}, {"totpInfo", json::object()}}})},
      {"localId", "uid-1"},
      {"email", "ada@example.com"}};
}

// The identity toolkit: createAuthUri always works; signInWithIdp answers
// `sign_in`; finalize accepts 123456 and refuses other codes.
void script_toolkit(StandIn& s, json sign_in = tokens_body()) {
  // The authorization address ends in state=kState, the value every accepted callback must carry
  // back.
  s.on("/v1/accounts:createAuthUri", [](const httplib::Request&, httplib::Response& res) {
    answer(res, 200,
           {{"sessionId", "sess-1"}, {"authUri", std::string("https://idp.invalid/authorize?x=1&state=") + kState}});
  });
  // sign_in is captured by value, so the route keeps its own copy after script_toolkit returns.
  s.on("/v1/accounts:signInWithIdp",
       [sign_in](const httplib::Request&, httplib::Response& res) { answer(res, 200, sign_in); });
  s.on("/v2/accounts/mfaSignIn:finalize", [](const httplib::Request& req, httplib::Response& res) {
    // Only the verification code is looked at. 123456 succeeds, 999999 answers
    // TOO_MANY_ATTEMPTS_TRY_LATER, and every other code gets INVALID_CODE.
    const json body = json::parse(req.body);
    const std::string code = body["totpVerificationInfo"]["verificationCode"];
    if (code == "123456") return answer(res, 200, {{"idToken", kIdToken}, {"refreshToken", kRefreshToken}});
    if (code == "999999") return answer(res, 400, {{"error", {{"message", "TOO_MANY_ATTEMPTS_TRY_LATER"}}}});
    answer(res, 400, {{"error", {{"message", "INVALID_CODE"}}}});
  });
}

bool port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The first of five consecutive free loopback ports, away from other tests' ports.
int free_port_block() {
  // The generator is seeded once for the whole test run. Random bases in 20000..40000 spread tests
  // apart, so concurrent runs rarely pick the same block. A block runs from base to base + 4,
  // which covers the five ports the callback server may try.
  static std::mt19937 rng(std::random_device{}());
  for (int tries = 0; tries < 200; ++tries) {
    const int base = std::uniform_int_distribution<int>(20000, 40000)(rng);
    bool ok = true;
    for (int p = base; p < base + 5 && ok; ++p) ok = port_free(p);
    if (ok) return base;
  }
  // After 200 random blocks that each had a taken port, the test gives up.
  throw std::runtime_error("no free port block");
}

// A listener holding a loopback port.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0)
      throw std::runtime_error("unable to hold port");
  }
  ~PortHolder() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// A terminal in memory: in holds everything the user will type, and out collects everything
// printed.
struct Io {
  std::istringstream in;
  std::ostringstream out;
};

auth::Context context_for(const StandIn& s, Io& io) {
  auth::Context c = auth::Context::deployment();
  c.identity_toolkit_url = s.base();
  c.github_url = s.base();
  c.in = &io.in;
  c.out = &io.out;
  c.color = false;
  return c;
}

// A scripted toolkit and a terminal on which the user types `input`.
struct Dialogue {
  // The toolkit is scripted with tokens_body, so signInWithIdp succeeds without a second factor
  // unless a test replaces that route.
  explicit Dialogue(const std::string& input) {
    script_toolkit(s);
    io.in.str(input);
  }
  StandIn s;
  Io io;
};

// Runs f and returns the message of the stelvane Error it throws; other exceptions pass through.
// When f returns normally, "(no error)" makes the missing error show up as a readable mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// "123456" is the code finalize accepts, so an accepted code must not be logged either.
void expect_no_secrets(const std::string& log) {
  for (const char* secret : {kIdToken, kRefreshToken, kCode, kPending, kDeviceCode, kAccessToken, "123456"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
}

// ---- browser sign-in ------------------------------------------------------------

// A browser sign-in running in the background with a browser that opens nothing;
// the test plays the browser against the callback port.
class BrowserRun {
 public:
  // BROWSER=/bin/true lets opening the browser succeed without anything connecting, so the test
  // itself plays the browser. The default base is drawn anew for each run, and the sign-in starts
  // on its own thread at once. result_ is declared after browser_, io_ and ctx_, so it is
  // destroyed first. A std::async future waits in its destructor for the sign-in to finish, while
  // the environment, streams and context still exist.
  explicit BrowserRun(StandIn& s, int base = free_port_block(),
                      std::chrono::milliseconds wait = std::chrono::seconds(20))
      : browser_("BROWSER", "/bin/true"), base_(base) {
    ctx_ = context_for(s, io_);
    ctx_.first_callback_port = base;
    ctx_.callback_wait = wait;
    result_ =
        std::async(std::launch::async, [this] { return auth::browser_sign_in(auth::OAuthProvider::Google, ctx_); });
    // The server listens once "Waiting for authentication..." is printed; the
    // client below retries until it connects.
  }

  // Requests go through the shared client, which waits for the server on first use.
  httplib::Result get(const std::string& target) { return client().Get(target); }
  httplib::Result post(const std::string& target, const std::string& body) {
    return client().Post(target, body, "application/x-www-form-urlencoded");
  }
  std::future<auth::AuthTokens>& result() { return result_; }
  // The first port tried, which is where the server listens unless a test holds that port.
  int port() const { return base_; }
  // out is written by the sign-in thread; it is read after result().get() to see all of it.
  std::string output() const { return io_.out.str(); }

 private:
  // The client is created on first use. Its first GET /favicon.ico is retried for up to 500 × 10
  // ms = 5 s, until the callback server accepts. That route answers 204 and changes no sign-in
  // state, so the probe is never taken for a callback.
  httplib::Client& client() {
    if (!client_) {
      client_ = std::make_unique<httplib::Client>("127.0.0.1", base_);
      // Targets go out exactly as written.
      client_->set_url_encode(false);
      for (int i = 0; i < 500; ++i) {
        if (client_->Get("/favicon.ico")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return *client_;
  }

  ScopedEnv browser_;
  int base_;
  Io io_;
  auth::Context ctx_;
  std::future<auth::AuthTokens> result_;
  std::unique_ptr<httplib::Client> client_;
};

// The callback server's answers while it waits, in one run whose steps depend on each other.
// Nothing about MFA works before the challenge, and the challenge page hands out the form token.
// Posts without the right token are refused with 403 and reach no finalize call. The last code is
// fully percent-escaped; it decodes to 123456, which finalize accepts, and that ends the sign-in.
TEST(BrowserSignIn, RequestTableWhileWaitingForTheSecondFactor) {
  StandIn s;
  script_toolkit(s, challenge_body("<b>Work</b> app"));
  LogCapture logs({auth::kLogTarget});
  BrowserRun run(s);
  struct Step {
    const char* what;
    std::string method, target, body;
    int status;
    std::string text;  // exact body for plain-text answers, a part of it for pages
  };
  const std::vector<Step> steps = {
      {"favicon, exact", "GET", "/favicon.ico", "", 204, ""},
      {"favicon with a query is no favicon", "GET", "/favicon.ico?v=2", "", 404, "Not found"},
      {"unknown path", "GET", "/other", "", 404, "Not found"},
      {"GET on the MFA route", "GET", "/mfa/verify", "", 404, "Not found"},
      {"POST before any challenge", "POST", "/mfa/verify", "code=123456", 400, "No MFA session active"},
      {"callback with a code but no state", "GET", std::string("/callback?code=") + kCode, "", 400,
       "Invalid OAuth callback"},
      {"callback with another sign-in's state", "GET", std::string("/callback?code=") + kCode + "&state=x", "", 400,
       "Invalid OAuth callback"},
      {"callback with a code: challenge", "GET", std::string("/callback?code=") + kCode + "&state=" + kState, "", 200,
       "&lt;b&gt;Work&lt;/b&gt; app"},
      // A page elsewhere can post the form, but it cannot know the page's token.
      {"code without the form's token", "POST", "/mfa/verify", "code=654321", 403, "Forbidden"},
      {"code with another token", "POST", "/mfa/verify", "code=654321&token=guess", 403, "Forbidden"},
      {"five digits", "POST", "/mfa/verify", "code=12345&token={token}", 400, "Invalid code format"},
      {"a letter", "POST", "/mfa/verify", "code=12a456&token={token}", 400, "Invalid code format"},
      {"no code pair", "POST", "/mfa/verify", "other=123456&token={token}", 400, "Invalid code format"},
      {"plus is no space", "POST", "/mfa/verify", "code=123+56&token={token}", 400, "Invalid code format"},
      {"wrong code", "POST", "/mfa/verify", "code=654321&token={token}", 401, "Invalid or expired verification code."},
      {"success page route", "GET", "/mfa/success", "", 200, "Authentication Successful"},
      {"all percent escapes", "POST", "/mfa/verify", "x&code=%31%32%33%34%35%36&token={token}", 200,
       "Authentication Successful"},
  };
  std::string token;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    std::string body = step.body;
    // 7 is the length of "{token}". Bodies sent before the challenge have no placeholder, so token
    // is still empty when they go out.
    if (const auto at = body.find("{token}"); at != std::string::npos) body.replace(at, 7, token);
    auto res = step.method == "GET" ? run.get(step.target) : run.post(step.target, body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, step.status);
    // Only the challenge page carries the hidden token field; its value is kept for every later
    // {token}.
    if (const auto at = res->body.find(R"(name="token" type="hidden" value=")"); at != std::string::npos) {
      const auto start = at + std::string_view(R"(name="token" type="hidden" value=")").size();
      token = res->body.substr(start, res->body.find('"', start) - start);
    }
    // 200 answers are HTML pages and are checked for part of their text. All other answers are
    // plain-text bodies compared exactly; a 204 carries no content type.
    if (step.status == 200) {
      EXPECT_NE(res->body.find(step.text), std::string::npos) << res->body;
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(res->body, step.text);
      if (step.status != 204) {
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      }
    }
  }
  const auth::AuthTokens t = run.result().get();
  EXPECT_EQ(t.id_token, kIdToken);
  EXPECT_EQ(t.email, "ada@example.com");
  EXPECT_EQ(t.local_id, "uid-1");
  EXPECT_EQ(t.provider_id, "google.com");
  // The finalize calls carried the pending credential and the chosen (second) factor.
  const auto finals = s.requests_to("/v2/accounts/mfaSignIn:finalize");
  ASSERT_EQ(finals.size(), 2u);  // the posts without the token reached no finalize
  // finals[0] is the wrong code 654321. finals[1] names the TOTP factor, the second of the
  // challenge's two, with the decoded 123456.
  EXPECT_EQ(finals[1].body,
            std::string(R"({"mfaPendingCredential":")") + kPending +
                R"(","mfaEnrollmentId":"enr-totp","totpVerificationInfo":{"verificationCode":"123456"}})");
  const auto exchange = s.requests_to("/v1/accounts:signInWithIdp");
  ASSERT_EQ(exchange.size(), 1u);
  // requestUri is the callback address on localhost at the port in use. postBody is the callback's
  // query as received, code and state together.
  EXPECT_EQ(exchange[0].body, "{\"requestUri\":\"http://localhost:" + std::to_string(run.port()) +
                                  "/callback\",\"postBody\":\"code=" + kCode + "&state=" + kState +
                                  "\",\"sessionId\":\"sess-1\",\"returnSecureToken\":true,"
                                  "\"returnIdpCredential\":true}");
  const std::string log = logs.text();
  // The log reports the challenge and the failed code, while expect_no_secrets rules out the code
  // itself, the tokens and the pending credential.
  EXPECT_NE(log.find("info stelvane::oauth::auth MFA required, showing browser form"), std::string::npos) << log;
  EXPECT_NE(log.find("warning stelvane::oauth::auth MFA verification failed: Invalid or expired verification code."),
            std::string::npos)
      << log;
  expect_no_secrets(log);
}

// Callbacks that do end the wait, each in a fresh sign-in. Rows that expect an error end it
// without any token exchange; the error rows with status 200 still show a page naming the error.
TEST(BrowserSignIn, CallbacksThatEndTheSignIn) {
  struct Row {
    const char* what;
    std::string target;
    int status;
    std::string body_part;
    std::string error;  // empty: tokens expected
  };
  const std::vector<Row> rows = {
      {"prefix match of the callback path", std::string("/callbackextra?code=") + kCode + "&state=" + kState, 200,
       "Authentication Successful", ""},
      {"no code and no error", std::string("/callback?state=") + kState, 400, "Invalid OAuth callback",
       "Authentication failed: Invalid OAuth callback"},
      {"error with description",
       std::string("/callback?error=access_denied&error_description=User+%3Cdenied%3E&state=") + kState, 200,
       "User &lt;denied&gt;", "Authentication failed: User <denied>"},
      {"error alone", std::string("/callback?state=") + kState + "&error=server_error", 200, "server_error",
       "Authentication failed: server_error"},
      // Escape sequences in the description would clear the screen or retitle the terminal.
      {"description with escape sequences",
       std::string("/callback?error=x&error_description=%1b%5b2J%1b%5d0;owned%07%c2%9b+done&state=") + kState, 200,
       "\\x1b[2J", "Authentication failed: \\x1b[2J\\x1b]0;owned\\x07\\u009b done"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StandIn s;
    script_toolkit(s);
    BrowserRun run(s);
    auto res = run.get(row.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.status);
    EXPECT_NE(res->body.find(row.body_part), std::string::npos) << res->body;
    if (row.error.empty()) {
      EXPECT_EQ(run.result().get().id_token, kIdToken);
    } else {
      EXPECT_EQ(error_of([&] { run.result().get(); }), row.error);
      EXPECT_TRUE(s.requests_to("/v1/accounts:signInWithIdp").empty());
    }
    // The terminal shows the same four lines in every row, so nothing taken from the callback is
    // printed to it.
    EXPECT_EQ(run.output(), "OAuth callback server started on port " + std::to_string(run.port()) +
                                "\nUsing OAuth provider: google.com\nOpening browser for authentication...\n"
                                "Waiting for authentication...\n");
  }
}

// signInWithIdp answers 400. The browser page, the thrown error and two log lines all name the
// HTTP status.
TEST(BrowserSignIn, FailedExchangeIsShownAndReported) {
  StandIn s;
  script_toolkit(s);
  s.on("/v1/accounts:signInWithIdp", [](const httplib::Request&, httplib::Response& res) {
    answer(res, 400, {{"error", {{"message", "INVALID_IDP_RESPONSE"}}}});
  });
  LogCapture logs({auth::kLogTarget});
  BrowserRun run(s);
  auto res = run.get(std::string("/callback?code=") + kCode + "&state=" + kState);
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("Failed to sign in with IdP: HTTP 400"), std::string::npos);
  EXPECT_EQ(error_of([&] { run.result().get(); }), "Authentication failed: Failed to sign in with IdP: HTTP 400");
  EXPECT_NE(logs.text().find("error stelvane::oauth::auth signInWithIdp failed: HTTP 400"), std::string::npos);
  EXPECT_NE(logs.text().find("error stelvane::oauth::auth Token exchange failed: Failed to sign in with IdP: HTTP 400"),
            std::string::npos);
}

// The block's first port is held, so the server must start on base + 1 and give that port to the
// toolkit in continueUri. The client retries for up to 5 s because the server may not be listening
// yet.
TEST(BrowserSignIn, FirstPortTakenUsesTheNext) {
  StandIn s;
  script_toolkit(s);
  const int base = free_port_block();
  PortHolder hold(base);
  BrowserRun run(s, base);
  httplib::Client c("127.0.0.1", base + 1);
  const std::string callback = std::string("/callback?code=") + kCode + "&state=" + kState;
  httplib::Result res = c.Get(callback);
  for (int i = 0; i < 500 && !res; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res = c.Get(callback);
  }
  ASSERT_TRUE(res);
  EXPECT_EQ(run.result().get().id_token, kIdToken);
  EXPECT_NE(run.output().find("OAuth callback server started on port " + std::to_string(base + 1) + "\n"),
            std::string::npos);
  const auto created = s.requests_to("/v1/accounts:createAuthUri");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body,
            "{\"providerId\":\"google.com\",\"continueUri\":\"http://localhost:" + std::to_string(base + 1) +
                "/callback\",\"authFlowType\":\"CODE_FLOW\",\"oauthScope\":\"openid email profile\"}");
}

// The fixed ports 8085..8089 cannot be picked at random, so each one is either held here or
// already held elsewhere. Either way, the sign-in must fail without contacting the toolkit or
// printing anything.
TEST(BrowserSignIn, AllFivePortsTaken) {
  StandIn s;
  script_toolkit(s);
  Io io;
  auth::Context ctx = context_for(s, io);
  ctx.first_callback_port = 8085;
  std::vector<std::unique_ptr<PortHolder>> held;
  for (int p = 8085; p <= 8089; ++p) {
    try {
      held.push_back(std::make_unique<PortHolder>(p));
    } catch (const std::exception&) {
      // Taken by someone else already: just as good.
    }
  }
  EXPECT_EQ(error_of([&] { auth::browser_sign_in(auth::OAuthProvider::Microsoft, ctx); }),
            "All OAuth callback ports (8085-8089) are currently in use.\nPlease free up one of these ports or close "
            "applications using them.");
  EXPECT_TRUE(s.requests().empty());
  EXPECT_EQ(io.out.str(), "");
}

// A 300 ms wait with no callback ends the sign-in with a timeout.
TEST(BrowserSignIn, NoCallbackWithinTheWaitIsATimeout) {
  StandIn s;
  script_toolkit(s);
  BrowserRun run(s, free_port_block(), std::chrono::milliseconds(300));
  EXPECT_EQ(error_of([&] { run.result().get(); }), "Authentication timeout");
  // A request after the window ends the server without an answer.
  auto res = run.get("/callback?code=late");
  // A late request may not connect at all; if it does get an answer, that answer must not be a
  // success.
  if (res) {
    EXPECT_NE(res->status, 200);
  }
}

// When the opener cannot start, the browser sign-in falls back to the manual flow, which reads the
// typed callback line. createAuthUri is called twice; the second call carries the manual flow's
// fixed callback address on port 8085.
TEST(BrowserSignIn, UnstartableBrowserSwitchesToManualMode) {
  StandIn s;
  script_toolkit(s);
  ScopedEnv browser("BROWSER", "/nonexistent/browser");
  Io io;
  io.in.str("/callback?code=abc\n");
  auth::Context ctx = context_for(s, io);
  const int base = free_port_block();
  ctx.first_callback_port = base;
  EXPECT_EQ(auth::browser_sign_in(auth::OAuthProvider::Google, ctx).id_token, kIdToken);
  EXPECT_NE(io.out.str().find("Opening browser for authentication...\n\nCould not open browser. Switching to manual "
                              "mode...\n\nUsing OAuth provider: google.com\nNo browser detected."),
            std::string::npos)
      << io.out.str();
  const auto created = s.requests_to("/v1/accounts:createAuthUri");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_NE(created[1].body.find("http://localhost:8085/callback"), std::string::npos);
  // The first callback server is still up.
  httplib::Client c("127.0.0.1", base);
  auto res = c.Get("/favicon.ico");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
}

// A raw TCP client of the callback server, for what a browser would never send.
class RawClient {
 public:
  // A failed connect is recorded in connected_ instead of thrown, so callers can retry. The 10 s
  // receive timeout bounds status() when the server never answers.
  RawClient(int family, int port) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int rc = -1;
    if (family == AF_INET6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected_ = rc == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return connected_; }
  // Sends what it can; false once the server stopped reading (connection reset).
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return
      // instead of a SIGPIPE.
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // Any other error, or zero bytes written, counts as the server no longer reading.
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The status of the answer (0 when none came within 10 s).
  int status() {
    std::string got;
    char buf[4096];
    // Only the status line is needed, so reading stops at the first CRLF, at end of stream, or at
    // the receive timeout.
    while (got.find("\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;  // the browser stand-in ending (SIGCHLD)
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // For "HTTP/1.1 414 URI Too Long", substr(9, 3) is "414"; the size check makes sure the three
    // digits are there. Anything that does not start with "HTTP/1.1 " counts as no answer.
    if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
    return std::stoi(got.substr(9, 3));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// True when a socket can bind [::1]. Port 0 lets the system pick any port, so only the address is
// tested.
bool ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A callback that completes the sign-in: the code together with the state from the authorization
// address.
std::string real_callback() { return std::string("/callback?code=") + kCode + "&state=" + kState; }

// A bare path, an error without state, a code without state, a code with a guessed state, and an
// error whose state has one extra character are all refused the same way, so the state must match
// exactly. Afterwards the sign-in is still waiting, and the real callback completes it with
// exactly one exchange.
TEST(BrowserSignIn, StrayCallbacksAreRefusedAndTheWaitGoesOn) {
  StandIn s;
  script_toolkit(s);
  BrowserRun run(s);
  // From anyone who can reach the port but was not handed the address: none of
  // them ends the sign-in, none reaches the token exchange.
  for (const std::string& stray :
       {std::string("/callback"), std::string("/callback?error=access_denied&error_description=%1b[2J"),
        std::string("/callback?code=attacker-code"), std::string("/callback?code=attacker-code&state=guess"),
        std::string("/callback?error=x&state=") + kState + "x"}) {
    SCOPED_TRACE(stray);
    auto res = run.get(stray);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "Invalid OAuth callback");
  }
  // A zero wait only checks that the sign-in has not finished.
  EXPECT_EQ(run.result().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(s.requests_to("/v1/accounts:signInWithIdp").empty());
  auto res = run.get(real_callback());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(run.result().get().id_token, kIdToken);
  EXPECT_EQ(s.requests_to("/v1/accounts:signInWithIdp").size(), 1u);
}

// The real callback is sent on a new connection after twenty stalled ones. It must be answered
// within 3 s, well inside one connection's 5 s read deadline, so the server is not waiting on the
// stalled connections one after another.
TEST(BrowserSignIn, SlowConnectionsDoNotHoldBackTheCallback) {
  StandIn s;
  script_toolkit(s);
  BrowserRun run(s);
  ASSERT_TRUE(run.get("/favicon.ico"));  // listening
  // Twenty connections that send half a request line and then nothing.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawClient>(AF_INET, run.port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("GET /callback?co");
  }
  const auto start = std::chrono::steady_clock::now();
  RawClient real(AF_INET, run.port());
  ASSERT_TRUE(real.send("GET " + real_callback() + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(real.status(), 200);
  EXPECT_EQ(run.result().get().id_token, kIdToken);
  // Well inside one connection's read deadline (5 s): nothing waited for the others.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Each row sends only a head. The statuses are 413 for a declared body over the limit (8193 being
// one byte past it), 501 for a chunked body, and 414 for an overlong request line, whether or not
// it ends. Oversized headers get 431; a missing request line or two different Content-Length
// values get 400.
TEST(BrowserSignIn, OversizedRequestsAreRefusedWithoutBeingRead) {
  StandIn s;
  script_toolkit(s);
  BrowserRun run(s);
  ASSERT_TRUE(run.get("/favicon.ico"));
  struct Row {
    const char* what;
    std::string head;
    int status;
  };
  const std::vector<Row> rows = {
      {"3 GB body announced", "POST /anything HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3000000000\r\n\r\n", 413},
      {"body just past the limit", "POST /mfa/verify HTTP/1.1\r\nHost: x\r\nContent-Length: 8193\r\n\r\n", 413},
      {"chunked body", "POST /mfa/verify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"request line of 20 KB", "GET /callback?" + std::string(20 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"request line that never ends", "GET /" + std::string(20 * 1024, 'a'), 414},
      {"headers of 40 KB", "GET / HTTP/1.1\r\nX-Big: " + std::string(40 * 1024, 'b') + "\r\n\r\n", 431},
      {"no request line", "\r\n\r\n", 400},
      {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RawClient c(AF_INET, run.port());
    c.send(row.head);
    // The answer comes before any of the announced body was sent.
    EXPECT_EQ(c.status(), row.status);
  }
  // A body sent on and on is not taken in: the server answers and stops reading.
  RawClient flood(AF_INET, run.port());
  bool stopped = false;
  // Declares 3 GB and then sends 64 KiB pieces, up to 4096 of them (256 MiB). Once the server has
  // answered and closed, a send fails and stopped turns true.
  flood.send("POST /x HTTP/1.1\r\nContent-Length: 3000000000\r\n\r\n");
  for (int i = 0; i < 4096 && !stopped; ++i) stopped = !flood.send(std::string(64 * 1024, 'z'));
  EXPECT_TRUE(stopped) << "256 MB of body accepted";
  // The server still serves the real callback after all the refusals.
  auto res = run.get(real_callback());
  ASSERT_TRUE(res);
  EXPECT_EQ(run.result().get().id_token, kIdToken);
}

TEST(BrowserSignIn, PortMustBeFreeOnBothLoopbacks) {
  if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  StandIn s;
  script_toolkit(s);
  const int base = free_port_block();
  // Someone else listens on [::1] at the first port, where a browser that tries
  // ::1 first for "localhost" would deliver the code.
  const int squatter = ::socket(AF_INET6, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(squatter, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(base));
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The squatter is made non-blocking so that the final accept returns at once when no connection
  // is queued.
  ASSERT_EQ(::listen(squatter, 8), 0);
  ::fcntl(squatter, F_SETFL, O_NONBLOCK);

  BrowserRun run(s, base);
  // The server took the next port, and answers there on both loopbacks.
  auto v6 = std::make_unique<RawClient>(AF_INET6, base + 1);
  for (int i = 0; i < 500 && !v6->connected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    v6 = std::make_unique<RawClient>(AF_INET6, base + 1);
  }
  ASSERT_TRUE(v6->connected());
  ASSERT_TRUE(v6->send("GET " + real_callback() + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(v6->status(), 200);
  EXPECT_EQ(run.result().get().id_token, kIdToken);
  EXPECT_NE(run.output().find("OAuth callback server started on port " + std::to_string(base + 1) + "\n"),
            std::string::npos);
  const auto created = s.requests_to("/v1/accounts:createAuthUri");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].body.find("http://localhost:" + std::to_string(base + 1) + "/callback"), std::string::npos);
  // Nothing ever reached the squatter.
  EXPECT_LT(::accept(squatter, nullptr, nullptr), 0);
  ::close(squatter);
}

// The browser script records its arguments, the mode of the file it was given and of that file's
// directory, and the file's contents. It writes them to a temporary file and renames it, so the
// test never reads a half-written record. TMPDIR points into the test's directory, so the page
// file is created there.
TEST(BrowserSignIn, BrowserGetsAPrivatePageNotTheAddress) {
  StandIn s;
  script_toolkit(s);
  TempDir dir;
  const fs::path seen = dir.path() / "seen";
  const fs::path script = dir.path() / "browser.sh";
  // What any other local user could read: the opener's command line.
  write_file(script, "#!/bin/sh\n{ echo \"$*\"; stat -c %a \"$1\"; stat -c %a \"$(dirname \"$1\")\"; cat \"$1\"; } > " +
                         seen.string() + ".tmp\nmv " + seen.string() + ".tmp " + seen.string() + "\n");
  fs::permissions(script, fs::perms::owner_all);
  ScopedEnv tmp("TMPDIR", dir.path().string());
  ScopedEnv browser("BROWSER", script.string());
  Io io;
  auth::Context ctx = context_for(s, io);
  ctx.first_callback_port = free_port_block();
  auto result = std::async(std::launch::async, [&] { return auth::browser_sign_in(auth::OAuthProvider::Google, ctx); });
  // Waits up to 500 × 10 ms = 5 s for the record.
  for (int i = 0; i < 500 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::istringstream lines(read_file(seen));
  std::string arg, file_mode_text, dir_mode_text;
  std::getline(lines, arg);
  std::getline(lines, file_mode_text);
  std::getline(lines, dir_mode_text);
  const std::string page((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  // The opener is handed a file under TMPDIR, and neither the authorization host nor the state
  // appears on its command line. The file is readable only by its owner (600), and its directory
  // is usable only by its owner (700).
  EXPECT_TRUE(arg.starts_with(dir.path().string() + "/stelvane-signin-")) << arg;
  EXPECT_EQ(arg.find("idp.invalid"), std::string::npos) << arg;
  EXPECT_EQ(arg.find(kState), std::string::npos) << arg;
  EXPECT_EQ(file_mode_text, "600");
  EXPECT_EQ(dir_mode_text, "700");
  // In the page's meta refresh, the & of the address is HTML-escaped as &amp;.
  const std::string href = std::string("https://idp.invalid/authorize?x=1&amp;state=") + kState;
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + href + "\">"), std::string::npos) << page;
  // The file exists while the sign-in waits; once the sign-in ends, both the file and its
  // directory are removed.
  EXPECT_TRUE(fs::exists(arg));

  httplib::Client c("127.0.0.1", ctx.first_callback_port);
  auto res = c.Get(real_callback());
  ASSERT_TRUE(res);
  EXPECT_EQ(result.get().id_token, kIdToken);
  // Gone with the sign-in, directory and all.
  EXPECT_FALSE(fs::exists(arg));
  EXPECT_FALSE(fs::exists(fs::path(arg).parent_path()));
}

// An authUri from the toolkit without a state parameter ends the sign-in with an error, since no
// callback could be checked against it.
TEST(BrowserSignIn, AddressWithoutStateIsRefused) {
  StandIn s;
  script_toolkit(s);
  s.on("/v1/accounts:createAuthUri", [](const httplib::Request&, httplib::Response& res) {
    answer(res, 200, {{"sessionId", "sess-1"}, {"authUri", "https://idp.invalid/authorize?x=1"}});
  });
  Io io;
  auth::Context ctx = context_for(s, io);
  ctx.first_callback_port = free_port_block();
  ScopedEnv browser("BROWSER", "/bin/true");
  EXPECT_EQ(error_of([&] { auth::browser_sign_in(auth::OAuthProvider::Google, ctx); }),
            "Failed to create auth URI: the authorization address carries no state");
}

// A browser counts as usable only when both SSH_CLIENT and SSH_TTY are empty; either one alone
// makes it unusable.
TEST(Browser, UsableUnlessReachedOverSsh) {
  struct Row {
    const char* client;
    const char* tty;
    bool usable;
  };
  for (const Row& row : {Row{"", "", true}, Row{"10.0.0.1 5000 22", "", false}, Row{"", "/dev/pts/1", false},
                         Row{"10.0.0.1 5000 22", "/dev/pts/1", false}}) {
    ScopedEnv a("SSH_CLIENT", row.client), b("SSH_TTY", row.tty);
    EXPECT_EQ(auth::browser_usable(), row.usable) << row.client << "|" << row.tty;
  }
}

// The script waits a second, then records its first argument, its argument count, where
// descriptors 0 to 2 point, and its pid together with its process group (field 5 of
// /proc/<pid>/stat). open_browser must return at once and pass the URL, space and & included, as a
// single argument. All three descriptors must point to /dev/null, and the opener must lead its own
// process group.
TEST(Browser, OpenerGetsTheUrlDetachedWithNullStreams) {
  TempDir dir;
  const fs::path script = dir.path() / "browser.sh";
  const fs::path out = dir.path() / "seen";
  write_file(script,
             "#!/bin/sh\nsleep 1\nfds=$(ls -l /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n{ echo \"$1\"; echo \"$#\"; "
             "echo \"$fds\"; "
             "echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\"; } > " +
                 out.string() + ".tmp\nmv " + out.string() + ".tmp " + out.string() + "\n");
  fs::permissions(script, fs::perms::owner_all);
  ScopedEnv browser("BROWSER", script.string());
  const auto start = std::chrono::steady_clock::now();
  auth::open_browser("https://example.invalid/a b?c=1&d");
  // Not waited for: the script sleeps a second before it writes anything.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  EXPECT_FALSE(fs::exists(out));
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string seen = read_file(out);
  std::istringstream lines(seen);
  std::string url, argc;
  std::getline(lines, url);
  std::getline(lines, argc);
  EXPECT_EQ(url, "https://example.invalid/a b?c=1&d");
  EXPECT_EQ(argc, "1");
  // Six lines: the URL, the count, three descriptor lines and the pid line.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 6) << seen;
  for (int fd = 0; fd < 3; ++fd)
    EXPECT_NE(seen.find("/fd/" + std::to_string(fd) + " -> /dev/null"), std::string::npos) << seen;
  // Its own process group.
  std::string line, last;
  while (std::getline(lines, line)) last = line;
  const std::string pid = last.substr(0, last.find(' '));
  EXPECT_EQ(last, pid + " " + pid);
  // The opener's group differs from the test's, so signals sent to the test's group do not reach
  // it.
  EXPECT_NE(pid, std::to_string(::getpgrp()));

  // An opener that cannot start is reported as an error by open_browser itself.
  ScopedEnv missing("BROWSER", "/nonexistent/opener");
  EXPECT_EQ(error_of([] { auth::open_browser("https://example.invalid/"); }), "Failed to open browser");
}

// html_escape turns < > " ' and & into entities, including the & of an existing entity, so "&amp;"
// becomes "&amp;amp;". The page builders escape their inputs and leave no {{...}} placeholder
// behind.
TEST(Pages, EscapingAndPlaceholders) {
  EXPECT_EQ(auth::html_escape(R"(<a href="x">Tom's & Jerry's &amp;</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom&#x27;s &amp; Jerry&#x27;s &amp;amp;&lt;/a&gt;");
  const std::string err = auth::error_page("bad <thing>");
  EXPECT_NE(err.find("bad &lt;thing&gt;"), std::string::npos);
  EXPECT_EQ(err.find("{{ERROR_MESSAGE}}"), std::string::npos);
  const std::string mfa = auth::mfa_page("My \"app\"", "tok<1>");
  EXPECT_NE(mfa.find("My &quot;app&quot;"), std::string::npos);
  EXPECT_NE(mfa.find(R"(name="token" type="hidden" value="tok&lt;1&gt;")"), std::string::npos);
  EXPECT_EQ(mfa.find("{{FACTOR_NAME}}"), std::string::npos);
  EXPECT_EQ(mfa.find("{{FORM_TOKEN}}"), std::string::npos);
  EXPECT_NE(auth::success_page().find("Authentication Successful"), std::string::npos);
}

// expires_at_from adds the lifetime in seconds to the current time. Text that is missing or not
// wholly a number, such as "12x", gives 3600, and a negative number is kept as it is. The 2 s
// upper margin allows the clock to tick during the call.
TEST(Tokens, LifetimeOfTheAnswer) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Row {
    std::optional<std::string> text;
    std::int64_t lifetime;
  };
  for (const Row& row :
       {Row{"120", 120}, Row{"not a number", 3600}, Row{std::nullopt, 3600}, Row{"12x", 3600}, Row{"-5", -5}}) {
    const std::int64_t at = auth::expires_at_from(row.text);
    EXPECT_GE(at, now + row.lifetime);
    EXPECT_LE(at, now + row.lifetime + 2);
  }
  // The largest int64 lifetime yields the largest int64 time instead of overflowing the addition.
  EXPECT_EQ(auth::expires_at_from("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
}

// ---- manual flow ----------------------------------------------------------------

std::string manual_screen(const std::string& auth_uri) {
  // 62 copies of ═ give the inside width of each box; the whole screen is compared byte for byte.
  const std::string eq = [] {
    std::string s;
    for (int i = 0; i < 62; ++i) s += "═";
    return s;
  }();
  // The first line names microsoft.com, so this screen matches only Microsoft sign-ins.
  return "Using OAuth provider: microsoft.com\n"
         "No browser detected. Using manual authentication flow.\n\n"
         "╔" +
         eq +
         "╗\n"
         "║                   Manual Authentication                      ║\n"
         "╠" +
         eq +
         "╣\n"
         "║ 1. Open this URL in a browser (on any device):               ║\n"
         "╚" +
         eq +
         "╝\n"
         "\n"
         "  " +
         auth_uri +
         "\n"
         "\n"
         "╔" +
         eq +
         "╗\n"
         "║ 2. Complete the sign-in process                              ║\n"
         "║ 3. After signing in, your browser will show an error page    ║\n"
         "║    (\"localhost refused to connect\" or similar)               ║\n"
         "║ 4. Copy the FULL URL from your browser's address bar         ║\n"
         "║    It will look like: http://localhost:8085/callback?code=...║\n"
         "╚" +
         eq +
         "╝\n"
         "\n";
}

TEST(ManualSignIn, PastedInput) {
  const std::string prompt = "Paste the callback URL here: ";
  struct Row {
    const char* what;
    std::string input;
    std::string error;      // empty: success
    std::string exchanged;  // postBody of the exchange
    std::string after;      // output after the boxes
  };
  const std::vector<Row> rows = {
      {"full URL", "http://localhost:8085/callback?code=abc&state=s\n", "", "code=abc&state=s",
       prompt + "\nExchanging authorization code for tokens...\nAuthentication successful!\n"},
      {"path and query only, after a line without a code", "  nothing here  \n/callback?code=xyz  \n", "", "code=xyz",
       prompt + "Error: URL must contain 'code=' or 'error=' parameter\n" + prompt +
           "\nExchanging authorization code for tokens...\nAuthentication successful!\n"},
      {"error URL", "http://localhost:8085/callback?error=access_denied&error_description=User+denied\n",
       "Authentication failed: User denied", "", prompt},
      {"error without description", "/callback?error=access_denied\n", "Authentication failed: access_denied", "",
       prompt},
      {"no code pair", "/callback?xcode=1\n",
       "No authorization code in callback URL. Please make sure you copied the complete URL.", "", prompt},
      {"end of input", "", "Input cancelled", "", prompt},
      {"end of input after a bad line", "hello\n", "Input cancelled", "",
       prompt + "Error: URL must contain 'code=' or 'error=' parameter\n" + prompt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Dialogue d(row.input);
    StandIn& s = d.s;
    Io& io = d.io;
    const auth::Context ctx = context_for(s, io);
    if (row.error.empty()) {
      const auth::AuthTokens t = auth::manual_sign_in(auth::OAuthProvider::Microsoft, ctx);
      EXPECT_EQ(t.provider_id, "microsoft.com");
      EXPECT_EQ(t.refresh_token, kRefreshToken);
      const auto ex = s.requests_to("/v1/accounts:signInWithIdp");
      ASSERT_EQ(ex.size(), 1u);
      const json body = json::parse(ex[0].body);
      EXPECT_EQ(body["postBody"], row.exchanged);
      EXPECT_EQ(body["requestUri"], "http://localhost:8085/callback");
    } else {
      EXPECT_EQ(error_of([&] { auth::manual_sign_in(auth::OAuthProvider::Microsoft, ctx); }), row.error);
    }
    // The whole terminal output is compared: the fixed screen with this sign-in's authorization
    // address, followed by the row's prompts and messages.
    EXPECT_EQ(io.out.str(),
              manual_screen(std::string("https://idp.invalid/authorize?x=1&state=") + kState) + row.after);
  }
}

// The exchange answers with a challenge, so the line after the callback is read as the
// second-factor code. The prompt names the factor by its displayName.
TEST(ManualSignIn, SecondFactorAtTheTerminal) {
  StandIn s;
  script_toolkit(s, challenge_body());
  Io io;
  io.in.str("/callback?code=abc\n123456\n");
  const auth::AuthTokens t = auth::manual_sign_in(auth::OAuthProvider::Google, context_for(s, io));
  EXPECT_EQ(t.id_token, kIdToken);
  EXPECT_EQ(t.email, "ada@example.com");
  const std::string out = io.out.str();
  EXPECT_NE(out.find("Exchanging authorization code for tokens...\n\n\nMulti-factor authentication required.\n"
                     "Enter the 6-digit code from Work phone app.\nMFA Code MFA verification successful.\n"),
            std::string::npos)
      << out;
}

// ---- second factor ------------------------------------------------------------

auth::PendingMfa pending(std::string name = "Authy") {
  // The fields, in order: pending credential, enrollment id, factor name, local id, email and
  // provider. The tokens returned by prompt_mfa_code carry the local id, email and provider from
  // here, since finalize answers with only the two tokens.
  return {kPending, "enr-totp", std::move(name), "uid-9", "bo@example.com", auth::OAuthProvider::Microsoft};
}

// Three attempts are allowed, and only six-digit codes use one; surrounding spaces are trimmed. A
// line of any other form prints an error without using an attempt or calling finalize. Code 999999
// gets TOO_MANY_ATTEMPTS_TRY_LATER and ends the prompt at once, and end of input cancels at any
// prompt.
TEST(MfaPrompt, Attempts) {
  const std::string head = "\nMulti-factor authentication required.\nEnter the 6-digit code from Authy.\n";
  struct Row {
    const char* what;
    std::string input;
    std::string error;
    std::string output;
    int finalize_calls;
  };
  const std::vector<Row> rows = {
      {"wrong twice then right", "111111\n222222\n123456\n", "",
       head + "MFA Code Invalid code. Please try again.\nMFA Code (attempt 2/3) Invalid code. Please try again.\n"
              "MFA Code (attempt 3/3) MFA verification successful.\n",
       3},
      {"three wrong", "111111\n222222\n333333\n", "Invalid or expired verification code.",
       head + "MFA Code Invalid code. Please try again.\nMFA Code (attempt 2/3) Invalid code. Please try again.\n"
              "MFA Code (attempt 3/3) ",
       3},
      {"too many attempts at once", "999999\n123456\n", "Too many failed attempts. Please try logging in again.",
       head + "MFA Code ", 1},
      {"bad formats use no attempt", "12345\n1234567\n123 56\nabcdef\n\n 123456 \n", "",
       head + "MFA Code Error: Code must be exactly 6 digits\nMFA Code Error: Code must be exactly 6 digits\n"
              "MFA Code Error: Code must be exactly 6 digits\nMFA Code Error: Code must be exactly 6 digits\n"
              "MFA Code Error: Code must be exactly 6 digits\nMFA Code MFA verification successful.\n",
       1},
      {"end of input", "111111\n", "MFA input cancelled",
       head + "MFA Code Invalid code. Please try again.\nMFA Code (attempt 2/3) ", 1},
      {"end of input at once", "", "MFA input cancelled", head + "MFA Code ", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Dialogue d(row.input);
    StandIn& s = d.s;
    Io& io = d.io;
    const auth::Context ctx = context_for(s, io);
    if (row.error.empty()) {
      const auth::AuthTokens t = auth::prompt_mfa_code(pending(), ctx);
      EXPECT_EQ(t.id_token, kIdToken);
      EXPECT_EQ(t.local_id, "uid-9");
      EXPECT_EQ(t.email, "bo@example.com");
      EXPECT_EQ(t.provider_id, "microsoft.com");
    } else {
      EXPECT_EQ(error_of([&] { auth::prompt_mfa_code(pending(), ctx); }), row.error);
    }
    EXPECT_EQ(io.out.str(), row.output);
    // One finalize call per attempt used.
    EXPECT_EQ(s.requests_to("/v2/accounts/mfaSignIn:finalize").size(), static_cast<std::size_t>(row.finalize_calls));
  }
}

// How finalize's error answers become messages. Known codes get fixed texts, and a body that is
// not JSON is quoted as it is. A JSON error without a message gives "Unknown error", and a 200
// answer without a refresh token cannot be parsed.
TEST(MfaFinalize, ServiceAnswers) {
  struct Row {
    const char* what;
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"code expired", 400, R"({"error":{"message":"CODE_EXPIRED"}})", "Invalid or expired verification code."},
      {"pending credential used", 400, R"({"error":{"message":"INVALID_MFA_PENDING_CREDENTIAL : x"}})",
       "MFA session expired. Please try logging in again."},
      {"body not JSON", 400, "gateway trouble", "MFA verification failed: gateway trouble"},
      {"JSON without a message", 500, R"({"error":{"code":500}})", "MFA verification failed: Unknown error"},
      {"other message", 403, R"({"error":{"message":"USER_DISABLED"}})", "MFA verification failed: USER_DISABLED"},
      {"success without tokens", 200, R"({"idToken":"a"})", "Failed to parse MFA finalize response"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StandIn s;
    s.on("/v2/accounts/mfaSignIn:finalize", [&](const httplib::Request&, httplib::Response& res) {
      res.status = row.status;
      res.set_content(row.body, "application/json");
    });
    Io io;
    EXPECT_EQ(error_of([&] { auth::finalize_mfa(pending(), "123456", context_for(s, io)); }), row.error);
  }
  // Success without expiresIn: an hour.
  StandIn s;
  s.on("/v2/accounts/mfaSignIn:finalize", [](const httplib::Request&, httplib::Response& res) {
    answer(res, 200, {{"idToken", "i"}, {"refreshToken", "r"}});
  });
  Io io;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auth::AuthTokens t = auth::finalize_mfa(pending(), "123456", context_for(s, io));
  // With no expiresIn in the answer, the lifetime is 3600 s, checked within 2 s.
  EXPECT_GE(t.expires_at, now + 3600);
  EXPECT_LE(t.expires_at, now + 3602);
}

// parse_mfa_challenge returns empty when the body is not JSON or has no mfaInfo. Otherwise it
// picks the entry whose totpInfo is present and not null, and uses "your authenticator app" when
// displayName is missing. When no entry qualifies, it throws the message it was given. The
// provider passed in is carried into the result.
TEST(MfaChallenge, FactorChoice) {
  const char* info = "MFA required, creating MFA session for browser verification";
  const char* no_totp = "only TOTP";
  auto parse = [&](const json& body) {
    return auth::parse_mfa_challenge(body.dump(), auth::OAuthProvider::GitHub, info, no_totp);
  };
  const auto p = parse(challenge_body());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->enrollment_id, "enr-totp");
  EXPECT_EQ(p->factor_name, "Work phone app");
  EXPECT_EQ(p->provider, auth::OAuthProvider::GitHub);
  json unnamed = challenge_body();
  unnamed["mfaInfo"][1].erase("displayName");
  EXPECT_EQ(parse(unnamed)->factor_name, "your authenticator app");
  json sms_only = challenge_body();
  sms_only["mfaInfo"].erase(1);
  EXPECT_EQ(error_of([&] { parse(sms_only); }), no_totp);
  json null_totp = challenge_body();
  null_totp["mfaInfo"][1]["totpInfo"] = nullptr;
  EXPECT_EQ(error_of([&] { parse(null_totp); }), no_totp);
  EXPECT_FALSE(parse(tokens_body()));
  json no_info = challenge_body();
  no_info.erase("mfaInfo");
  EXPECT_FALSE(parse(no_info));
  EXPECT_FALSE(auth::parse_mfa_challenge("not json", auth::OAuthProvider::Google, info, no_totp));
}

// ---- GitHub --------------------------------------------------------------------

// A clock that moves only when the poll loop sleeps.
struct FakeTime {
  // Starts once from the real time. Each sleep is recorded in seconds and added to now. The
  // lambdas capture this, so the FakeTime must outlive every use of the context.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::vector<long> sleeps;
  void attach(auth::Context& c) {
    c.now = [this] { return now; };
    c.sleep = [this](std::chrono::seconds s) {
      sleeps.push_back(static_cast<long>(s.count()));
      now += s;
    };
  }
};

// GitHub answering the device code with `interval`/`expires_in` and the polls
// from `polls` in turn (the last one repeats); the exchange gives tokens.
void script_github(StandIn& s, json device, std::vector<json> polls, json exchange = tokens_body()) {
  // The poll counter lives in a shared atomic because the handler is copied into a std::function
  // and runs on the server thread. std::min keeps the index on the last entry, so that answer
  // repeats; polls must not be empty.
  s.on("/login/device/code", [device](const httplib::Request&, httplib::Response& res) { answer(res, 200, device); });
  auto index = std::make_shared<std::atomic<std::size_t>>(0);
  s.on("/login/oauth/access_token", [polls, index](const httplib::Request&, httplib::Response& res) {
    const std::size_t i = std::min(index->fetch_add(1), polls.size() - 1);
    answer(res, 200, polls[i]);
  });
  s.on("/v1/accounts:signInWithIdp",
       [exchange](const httplib::Request&, httplib::Response& res) { answer(res, 200, exchange); });
}

json device(std::uint64_t interval, std::uint64_t expires_in = 900) {
  return {{"device_code", kDeviceCode},
          {"user_code", "WDJB-MJHT"},
          {"verification_uri", "https://github.example/login/device"},
          {"expires_in", expires_in},
          {"interval", interval}};
}

const json kPendingPoll = {{"error", "authorization_pending"}};
const json kToken = {{"access_token", kAccessToken}, {"token_type", "bearer"}};

// The loop sleeps before every poll, so there are as many sleeps as polls. A sleep lasts the
// server's interval, raised to at least 5 s and capped at 60 s. Each slow_down adds 5 s and logs a
// warning: 5 becomes 10, then 15, and 58 + 5 = 63 is capped to 60. A token wins over an error in
// the same answer, and an answer with neither is treated as pending.
TEST(GitHubSignIn, PollPeriod) {
  struct Row {
    const char* what;
    std::uint64_t interval;
    std::vector<json> polls;
    std::vector<long> sleeps;
    int warns;
  };
  const std::vector<Row> rows = {
      {"interval 0", 0, {kPendingPoll, kPendingPoll, kToken}, {5, 5, 5}, 0},
      {"interval 3", 3, {kPendingPoll, kToken}, {5, 5}, 0},
      {"interval 7", 7, {kPendingPoll, kToken}, {7, 7}, 0},
      {"two slow_downs",
       5,
       {{{"error", "slow_down"}}, {{"error", "slow_down"}}, kPendingPoll, kToken},
       {5, 10, 15, 15},
       2},
      {"neither token nor error", 5, {json::object(), kToken}, {5, 5}, 0},
      // A period longer than any code lives would only wait it out.
      {"interval 10^9", 1000000000, {kPendingPoll, kToken}, {60, 60}, 0},
      {"slow_down past the cap", 58, {{{"error", "slow_down"}}, kPendingPoll, kToken}, {58, 60, 60}, 1},
      {"token beside an error", 5, {{{"access_token", kAccessToken}, {"error", "slow_down"}}}, {5}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StandIn s;
    script_github(s, device(row.interval), row.polls);
    LogCapture logs({auth::kLogTarget});
    Io io;
    auth::Context ctx = context_for(s, io);
    FakeTime time;
    time.attach(ctx);
    const auth::AuthTokens t = auth::github_device_sign_in(true, ctx);
    EXPECT_EQ(t.id_token, kIdToken);
    EXPECT_EQ(t.provider_id, "github.com");
    EXPECT_EQ(time.sleeps, row.sleeps);
    int warns = 0;
    for (const auto& line : logs.lines())
      if (line.starts_with("warning stelvane::oauth::auth GitHub rate limit hit, increasing poll interval to "))
        ++warns;
    EXPECT_EQ(warns, row.warns);
    // Only the row with two slow_downs checks the announced intervals.
    if (row.warns == 2) {
      EXPECT_NE(logs.text().find("increasing poll interval to 10s\n"), std::string::npos);
      EXPECT_NE(logs.text().find("increasing poll interval to 15s\n"), std::string::npos);
    }
    expect_no_secrets(logs.text());
  }
}

TEST(GitHubSignIn, RequestsAndOutput) {
  StandIn s;
  script_github(s, device(5, 600), {kToken});
  Io io;
  auth::Context ctx = context_for(s, io);
  FakeTime time;
  time.attach(ctx);
  auth::github_device_sign_in(true, ctx);
  EXPECT_EQ(io.out.str(),
            "Using GitHub Device Flow authentication...\n\n  Visit: https://github.example/login/device\n"
            "  Enter code: WDJB-MJHT\n\nWaiting for authorization (expires in 600 seconds)...\n"
            "GitHub authorization successful, exchanging for Firebase token...\n");
  const std::string client = resources::default_value("github_client_id");
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, "client_id=" + client + "&scope=user%3Aemail");
  EXPECT_EQ(reqs[1].body, "client_id=" + client + "&device_code=" + kDeviceCode +
                              "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  EXPECT_EQ(reqs[2].body, std::string(R"({"postBody":"access_token=)") + kAccessToken +
                              R"(&providerId=github.com","requestUri":"http://localhost","returnSecureToken":true,)"
                              R"("returnIdpCredential":true})");
}

// In the deadline rows, expires_in 12 with interval 5 gives three sleeps totalling at most 12 s
// before the timeout. Interval 10^9 with expires_in 100 polls at 60 and 100 s. A device answer
// that lacks fields fails before any sleep.
TEST(GitHubSignIn, Failures) {
  const std::string two_line =
      "MFA is required but only TOTP (authenticator app) is supported.\nPlease ensure you have an authenticator app "
      "configured.";
  json sms_only = challenge_body();
  sms_only["mfaInfo"].erase(1);
  struct Row {
    const char* what;
    json device;
    std::vector<json> polls;
    json exchange;
    std::string error;
    std::size_t sleeps;
  };
  const std::vector<Row> rows = {
      {"denied",
       device(5),
       {kPendingPoll, {{"error", "access_denied"}}},
       tokens_body(),
       "Authorization was denied by the user.",
       2},
      {"expired",
       device(5),
       {{{"error", "expired_token"}}},
       tokens_body(),
       "Authorization expired. Please run the command again to get a new code.",
       1},
      {"unknown word without description",
       device(5),
       {{{"error", "incorrect_device_code"}}},
       tokens_body(),
       "GitHub authorization failed: incorrect_device_code - ",
       1},
      {"unknown word with description",
       device(5),
       {{{"error", "nope"}, {"error_description", "Why not"}}},
       tokens_body(),
       "GitHub authorization failed: nope - Why not",
       1},
      {"deadline passes",
       device(5, 12),
       {kPendingPoll},
       tokens_body(),
       "GitHub authorization timed out. Please try again.",
       3},
      {"deadline zero", device(5, 0), {kPendingPoll}, tokens_body(), "", 1},
      // Polls at 60 and 100 seconds, the second as the code runs out; no sleep past it.
      {"huge interval, short-lived code",
       device(1000000000, 100),
       {kPendingPoll},
       tokens_body(),
       "GitHub authorization timed out. Please try again.",
       2},
      {"SMS-only second factor", device(5), {kToken}, sms_only, two_line, 1},
      {"device code missing a field",
       json{{"device_code", "x"}},
       {kToken},
       tokens_body(),
       "Failed to parse GitHub device code response",
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StandIn s;
    script_github(s, row.device, row.polls, row.exchange);
    Io io;
    auth::Context ctx = context_for(s, io);
    FakeTime time;
    time.attach(ctx);
    if (row.error.empty()) {
      // expires_in 0 with a clock that has not moved: the first check passes
      // (not more than 0 seconds), the next one does not.
      EXPECT_EQ(error_of([&] { auth::github_device_sign_in(true, ctx); }),
                "GitHub authorization timed out. Please try again.");
    } else {
      EXPECT_EQ(error_of([&] { auth::github_device_sign_in(true, ctx); }), row.error);
    }
    // Whatever the outcome, the total time slept never exceeds the code's lifetime.
    EXPECT_EQ(time.sleeps.size(), row.sleeps);
    long slept = 0;
    for (long nap : time.sleeps) slept += nap;
    if (row.device.contains("expires_in") && row.device["expires_in"].get<long>() > 0) {
      EXPECT_LE(slept, row.device["expires_in"].get<long>());
    }
  }
}

// A refused device-code request fails with its status, and the log line carries the response body
// as well.
TEST(GitHubSignIn, DeviceCodeRefused) {
  StandIn s;
  s.on("/login/device/code", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("{\"error\":\"Not Found\"}", "application/json");
  });
  LogCapture logs({auth::kLogTarget});
  Io io;
  auth::Context ctx = context_for(s, io);
  EXPECT_EQ(error_of([&] { auth::github_device_sign_in(true, ctx); }),
            "Failed to request GitHub device code: HTTP 404");
  EXPECT_NE(logs.text().find("error stelvane::oauth::auth GitHub device code request failed: HTTP 404 - "
                             "{\"error\":\"Not Found\"}"),
            std::string::npos)
      << logs.text();
}

// The first argument of github_device_sign_in says whether to skip the browser. With false, the
// opener gets the verification address; with true, it never runs. The opener is not waited for, so
// the test polls up to 300 × 10 ms = 3 s for its file.
TEST(GitHubSignIn, BrowserUnlessToldNot) {
  TempDir dir;
  const fs::path seen = dir.path() / "seen";
  const fs::path script = dir.path() / "b.sh";
  write_file(script, "#!/bin/sh\necho \"$1\" > " + seen.string() + "\n");
  fs::permissions(script, fs::perms::owner_all);
  for (const bool no_browser : {false, true}) {
    SCOPED_TRACE(no_browser);
    fs::remove(seen);
    StandIn s;
    script_github(s, device(5), {kToken});
    Io io;
    auth::Context ctx = context_for(s, io);
    FakeTime time;
    time.attach(ctx);
    ScopedEnv browser("BROWSER", script.string());
    auth::github_device_sign_in(no_browser, ctx);
    for (int i = 0; i < 300 && !no_browser && !fs::exists(seen); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fs::exists(seen), !no_browser);
    if (!no_browser) {
      EXPECT_EQ(read_file(seen), "https://github.example/login/device\n");
    }
  }
  // An opener that cannot start: one line, and the flow goes on.
  StandIn s;
  script_github(s, device(5), {kToken});
  Io io;
  auth::Context ctx = context_for(s, io);
  FakeTime time;
  time.attach(ctx);
  // An opener that cannot start costs one printed line, and the sign-in still completes.
  ScopedEnv browser("BROWSER", "/nonexistent/opener");
  EXPECT_EQ(auth::github_device_sign_in(false, ctx).id_token, kIdToken);
  EXPECT_NE(io.out.str().find("  Enter code: WDJB-MJHT\n\nCould not open browser automatically.\nWaiting for"),
            std::string::npos);
}

}  // namespace
}  // namespace stelvane::test
