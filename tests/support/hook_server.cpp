/*
 * Provides test servers for outbound requests, a throw-away certificate authority and a scoped
 * environment variable. In Close mode a raw socket thread accepts, reads a little and hangs up,
 * counting connections; otherwise an httplib server, plain or TLS, routes every method to one
 * handler that records the request and answers according to the current mode. Mode, replies,
 * recorded requests, the close count and the stop flag are shared between the test thread and
 * server threads under one mutex. The condition variable wakes handlers blocked in Silent or
 * Trickle mode, so the destructor can stop the server and join its thread. Certificates are made
 * by running the openssl command.
 */
#include "support/hook_server.hpp"

#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "support/testutil.hpp"

namespace stelvane::test {

namespace {

void run_openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const char* path = std::getenv("PATH");
  // PATH is passed through, or a default when it is unset.
  RunResult r = run_process(argv, {{"PATH", path ? path : "/usr/bin:/bin"}});
  // The message names the subcommand and carries its stderr, so args must not be empty.
  if (r.status != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.err);
}

bool iequals(const std::string& a, const std::string& b) {
  // Comparing sizes first keeps std::equal from reading past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

TestCa::TestCa(const fs::path& dir) {
  fs::create_directories(dir);
  ca_file = dir / "ca.pem";
  cert_file = dir / "server.pem";
  key_file = dir / "server.key";
  fs::path ca_key = dir / "ca.key";
  fs::path csr = dir / "server.csr";
  fs::path ext = dir / "server.ext";
  write_file(ext,
             "subjectAltName=DNS:localhost,DNS:o1.hook.localhost,DNS:hooks.test,DNS:slow-resolver.test,IP:127.0.0.1\n"
             "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // A self-signed CA with an unencrypted P-256 key, valid for two days; it has to exist before the
  // signing step below.
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               ca_key.string(), "-out", ca_file.string(), "-subj", "/CN=stelvane test CA", "-days", "2", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               key_file.string(), "-out", csr.string(), "-subj", "/CN=localhost"});
  // The CA signs the request with the extensions file, which supplies the subjectAltName names;
  // -CAcreateserial writes a serial file next to the CA certificate.
  run_openssl({"x509", "-req", "-in", csr.string(), "-CA", ca_file.string(), "-CAkey", ca_key.string(),
               "-CAcreateserial", "-out", cert_file.string(), "-days", "2", "-extfile", ext.string()});
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

HookServer::HookServer() : HookServer(Options{}) {}

// mode_ is a separate copy so that set_mode can change it while options_ keeps the starting mode;
// the default reply starts as allow().
HookServer::HookServer(Options options) : options_(options), mode_(options.mode), default_reply_(allow()) {
  if (options_.mode == Mode::Close) {
    start_closer();
  } else {
    start_http();
  }
}

HookServer::~HookServer() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the lock before the notify, so a waiter cannot check it and then miss
    // the wake-up.
    stopping_ = true;
  }
  // Handlers blocked in Silent or Trickle mode are woken first; otherwise they keep waiting until
  // their period ends.
  stop_cv_.notify_all();
  if (server_) server_->stop();
  // Shutting down the listening socket makes the closer thread's blocked accept4 fail, so it
  // returns.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  // The context is freed only after the join, since the closer thread uses it.
  if (tls_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

void HookServer::start_http() {
  if (options_.tls) {
    server_ = std::make_unique<httplib::SSLServer>(options_.tls->cert_file.c_str(), options_.tls->key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("test server could not be set up");
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  // Bodies are read here rather than by the library, which refuses form bodies
  // larger than 8 KB (the program sends bigger ones, e.g. detection rules).
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    // The incoming request is const, so the body is appended to a copy.
    httplib::Request full = req;
    read([&full](const char* data, size_t size) {
      full.body.append(data, size);
      return true;
    });
    handle(full, res);
  });
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  // The library binds loopback on a port it picks; a value of 0 or below means failure.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server could not bind");
  // The library's workers are started from this thread and inherit its mask:
  // answering a client that has hung up (a trickled reply, over TLS above all)
  // fails with EPIPE there instead of raising SIGPIPE in the test process.
  thread_ = std::thread([this] {
    block_sigpipe_in_this_thread();
    server_->listen_after_bind();
  });
  // stop() is ignored until the server runs, so a server stopped early would hang.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HookServer::start_closer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("closing test server could not listen");
  }
  port_ = ntohs(addr.sin_port);
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, options_.tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("closing test server could not load its certificate");
    }
    tls_ctx_ = ctx;
  }
  thread_ = std::thread([this] {
    block_sigpipe_in_this_thread();
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // After the destructor shuts the socket down, accept fails and the thread ends.
      if (fd < 0) return;
      // Over TLS, complete the handshake first so that the hang-up meets the request.
      if (tls_ctx_ != nullptr) {
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx_));
        SSL_set_fd(ssl, fd);
        // One read of up to 1024 bytes after a successful handshake, then SSL_free without
        // SSL_shutdown, so the peer sees a close with no close_notify.
        if (SSL_accept(ssl) == 1) {
          char buf[1024];
          (void)SSL_read(ssl, buf, sizeof buf);
        }
        SSL_free(ssl);
      } else {
        // Read what arrives within a moment (the start of the request), then hang up.
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, 500) > 0) (void)!::read(fd, buf, sizeof buf);
      }
      ::close(fd);
      // The count includes connections whose handshake or read failed.
      std::lock_guard lock(mutex_);
      ++closed_;
    }
  });
}

bool HookServer::wait_stopping(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting, so a stop already set returns true at once; otherwise
  // false after the period.
  return stop_cv_.wait_for(lock, period, [this] { return stopping_; });
}

void HookServer::handle(const httplib::Request& req, httplib::Response& res) {
  Mode mode;
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    RecordedRequest rec;
    rec.method = req.method;
    // target keeps the query string, for example "/hook?x=1", and path is used only when target is
    // empty.
    rec.path = req.target.empty() ? req.path : req.target;
    for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
    rec.body = req.body;
    requests_.push_back(std::move(rec));
    mode = mode_;
    // Replies are looked up by path without the query, so "/hook?x=1" matches a reply set for
    // "/hook".
    auto it = replies_.find(req.path);
    reply = it != replies_.end() ? it->second : default_reply_;
  }
  // Mode and reply are copied under the lock, and the waits below run outside it, so other threads
  // can record requests and change settings meanwhile.
  switch (mode) {
    case Mode::Silent:
      // Loops until the destructor sets the stop flag, then answers 503.
      while (!wait_stopping(std::chrono::seconds(60))) {
      }
      res.status = 503;
      return;
    case Mode::Trickle:
      res.status = 200;
      // The provider is called again and again; each call waits one interval and writes a space,
      // and returning false when stopping ends the response.
      res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        if (wait_stopping(options_.trickle_interval)) return false;
        return sink.write(" ", 1);
      });
      return;
    case Mode::Reply:
    // This case is reached only when set_mode switches a running HTTP server to Close, and it then
    // answers like Reply.
    case Mode::Close:
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
      res.set_content(reply.body, reply.content_type.c_str());
      return;
  }
}

std::string HookServer::base_url(const std::string& host) const {
  return std::string(options_.tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

void HookServer::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void HookServer::set_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

void HookServer::set_reply(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

Reply HookServer::allow() { return Reply{200, R"({"success":true})"}; }

Reply HookServer::deny(std::optional<std::string> reason, std::optional<std::string> rule,
                       std::optional<std::string> error) {
  // reason, rule and error are added only when given.
  nlohmann::json body = {{"success", false}, {"rejected", true}};
  if (reason) body["reason"] = *reason;
  if (rule) body["rule"] = *rule;
  if (error) body["error"] = *error;
  return Reply{200, body.dump()};
}

Reply HookServer::status(int code, std::string body) { return Reply{code, std::move(body), "text/plain"}; }

Reply HookServer::garbage() { return Reply{200, "<html>not json</html>", "text/html"}; }

Reply HookServer::no_success() { return Reply{200, R"({"reason":"x"})"}; }

std::vector<RecordedRequest> HookServer::requests() const {
  std::lock_guard lock(mutex_);
  // The caller gets a copy and reads it without the lock.
  return requests_;
}

size_t HookServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

size_t HookServer::closed_count() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // When the variable was unset, old_ stays empty and the destructor unsets it again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value.empty()) {
    ::unsetenv(name_.c_str());
  } else {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  recapture_environment();
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
  recapture_environment();
}

}  // namespace stelvane::test
