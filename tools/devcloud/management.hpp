#pragma once
// The reference cloud's management side: the JWT service, the profile sign-up
// function and the management API under "/api/v1", with per-route fault injection.
//
//   POST /                                           JWT service (form oid, fb_auth)
//   POST /signUpStelvane                             sign-up (Bearer identity token)
//   GET  /api/v1/user/orgs                           the user's organizations
//   GET  /api/v1/orgs/new?name=                      name availability
//   POST /api/v1/orgs/new                            organization creation
//   GET  /api/v1/orgs/{oid}                          organization info
//   GET  /api/v1/orgs/{oid}/url                      hook host (no authentication)
//   POST /api/v1/installationkeys/{oid}              installation key
//   POST /api/v1/hive/cloud_sensor/{oid}/{name}/data webhook adapter record
//   POST /api/v1/hive/dr-general/{oid}/{name}/data   detection rule record
//   GET  /app/stelvane/teams/{oid}                   the web console's team page
//
// Management routes take "Authorization: Bearer {JWT}" and answer 401 for a
// missing, forged or expired JWT and 403 for one scoped to another organization
// (user calls need the scope "-"). Faults are set per route name through
// /_devcloud/routes (GET lists, PUT replaces all, DELETE clears) and
// /_devcloud/routes/{route} (PUT sets one, DELETE clears one).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state.hpp"
#include "tokens.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace devcloud {

// The names faults are set under, one per route.
inline constexpr const char* kRouteNames[] = {"jwt", "signup", "user-orgs", "org-info", "org-urls", "org-available",
                                              "org-create", "installation-key", "webhook-adapter", "dr-rule",
                                              // the identity side (identity.hpp)
                                              "create-auth-uri", "idp-sign-in-page", "sign-in-with-idp", "mfa-finalize",
                                              "github-device-code", "github-access-token", "github-device-page"};

// Misbehaviour of one route: first the delay, then a closed connection, a
// forced status with its body, or a body that is not JSON. With `paths` set, only
// requests whose path contains one of the texts are affected (e.g. one rule name).
struct RouteFault {
  int delay_ms = 0;
  int status = 0;
  std::string body;
  bool garbage = false;
  bool close = false;
  std::vector<std::string> paths;

  nlohmann::json to_json() const;
  // Throws std::invalid_argument for unknown members or wrong types.
  static RouteFault from_json(const nlohmann::json& j);
};

struct ManagementOptions {
  // New organizations refuse organization JWTs (503) for this long.
  std::chrono::seconds org_ready_after{0};
  std::chrono::seconds jwt_lifetime = tokens::kDefaultLifetime;
  std::map<std::string, RouteFault> faults;
};

// Parses "ROUTE=JSON" (the --route-fault option) into `faults`.
void parse_route_fault(const std::string& text, std::map<std::string, RouteFault>& faults);

class ManagementService {
 public:
  ManagementService(Store& store, ManagementOptions options);

  void install(httplib::Server& svr);
  // The HTTPS port hook hosts are handed out with.
  void set_tls_port(int port) { tls_port_.store(port); }
  // Wakes handlers waiting out a delay.
  void stop();
  // Registers a route of another service under the same per-route faults
  // (`name` must be one of kRouteNames).
  void add_route(httplib::Server& svr, const char* method, const char* pattern, const char* name,
                 std::function<void(const httplib::Request&, httplib::Response&)> handler);

 private:
  using Handler = void (ManagementService::*)(const httplib::Request&, httplib::Response&);
  void route(httplib::Server& svr, const char* method, const char* pattern, const char* name, Handler handler);
  bool pause(int ms);
  RouteFault fault_for(const std::string& name, const std::string& path);
  void control(httplib::Server& svr);

  nlohmann::json require_jwt(const httplib::Request& req, const std::string& scope);
  Org require_org(const std::string& oid);

  void jwt(const httplib::Request& req, httplib::Response& res);
  void signup(const httplib::Request& req, httplib::Response& res);
  void user_orgs(const httplib::Request& req, httplib::Response& res);
  void org_available(const httplib::Request& req, httplib::Response& res);
  void org_create(const httplib::Request& req, httplib::Response& res);
  void org_info(const httplib::Request& req, httplib::Response& res);
  void org_urls(const httplib::Request& req, httplib::Response& res);
  void installation_key(const httplib::Request& req, httplib::Response& res);
  void webhook_adapter(const httplib::Request& req, httplib::Response& res);
  void dr_rule(const httplib::Request& req, httplib::Response& res);

  Store& store_;
  tokens::Keyring keys_;
  ManagementOptions options_;
  std::atomic<int> tls_port_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, RouteFault> faults_;
};

// Creates an organization the way team setup does through the API: the
// organization (with `owner` as member when given), an installation key, the
// "stelvane" webhook adapter with a fresh secret and the ten baseline rules.
Org provision_org(Store& store, const std::string& name, const std::string& owner);

}  // namespace devcloud
