#pragma once
// The management-plane client of the Nexmoor cloud: JWT exchanges, the user
// profile sign-up, organizations, installation keys, the webhook adapter and
// detection rules. Team setup turns a signed-in user into an organization with a
// working hook endpoint through these calls; the hook runtime never uses them.
//
// Every operation is one request through common/http (30-second deadline for the
// whole exchange, redirects followed) and throws Error on failure; get_org_jwt
// repeats its request while a new organization is not ready yet. Nothing is kept
// between calls: tokens, ids and names come in as arguments. Identity tokens,
// JWTs, installation keys and webhook secrets never reach a log line.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace stelvane::cloud::nx_api {

inline constexpr const char* kLogTarget = "stelvane::cloud::nx_api";
// The organization-JWT retries are team setup's progress and log under its target.
inline constexpr const char* kLoginLogTarget = "stelvane::oauth::login";

// The adapter name of the webhook sensor; it is also a segment of the hook URL.
inline constexpr const char* kAdapterName = "stelvane";

// Where the three services live. The program uses the addresses built into the
// deployment; other values point the client at another cloud (a local one).
struct Endpoints {
  std::string api_url;     // management API base, ending in "/v1"
  std::string jwt_url;     // JWT service, requests go to it unchanged
  std::string signup_url;  // the profile sign-up function

  // The deployment's addresses (api_url, jwt_url, firebase_signup_url).
  static Endpoints deployment();
};

// An organization the user can access; `name` is absent when the cloud has none.
struct UserOrg {
  std::string oid;
  std::optional<std::string> name;
};

// One detection rule to store in the organization's "dr-general" hive.
struct DrRuleRequest {
  std::string name;
  nlohmann::json detect;   // the detection tree
  nlohmann::json respond;  // the list of response actions
  std::string oid;
  std::string org_jwt;
};

// The passing of time for get_org_jwt's retries; the real clock by default.
struct RetryClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::seconds)> sleep;

  static RetryClock real();
};

// JWT for the user's own calls (organization id "-").
std::string get_user_jwt(const std::string& id_token, const Endpoints& at = Endpoints::deployment());

// JWT for one organization. Failures are retried every 5 seconds; the first
// failure that ends more than 119 seconds after the start fails with
// "Unable to get JWT TOKEN (timed out after 2 minutes)" over that failure.
std::string get_org_jwt(const std::string& oid, const std::string& id_token,
                        const Endpoints& at = Endpoints::deployment(), const RetryClock& clock = RetryClock::real());

// Registers the user's profile. Every answer status counts as success (an
// existing profile is normal); only a failed exchange or body fails.
void create_user_profile(const std::string& id_token, const std::string& email,
                         const Endpoints& at = Endpoints::deployment());

// Whether `email` ends in "@" plus one of the operator's own two mail domains.
bool is_internal_user(std::string_view email);

std::vector<UserOrg> list_user_orgs(const std::string& user_jwt, const Endpoints& at = Endpoints::deployment());

// The organization's display name.
std::string get_org_info(const std::string& oid, const std::string& org_jwt,
                         const Endpoints& at = Endpoints::deployment());

// The host name of the organization's hook endpoint. Fails with "Hook URL not
// available for this organization" when the cloud has none.
std::string get_org_urls(const std::string& oid, const Endpoints& at = Endpoints::deployment());

bool check_org_name_available(const std::string& name, const std::string& user_jwt,
                              const Endpoints& at = Endpoints::deployment());

// Creates an organization (location "auto", no template); returns its oid.
std::string create_org(const std::string& name, const std::string& user_jwt,
                       const Endpoints& at = Endpoints::deployment());

// Returns the new installation key.
std::string create_installation_key(const std::string& oid, const std::string& org_jwt,
                                    const Endpoints& at = Endpoints::deployment());

// Creates the "stelvane" webhook sensor with a fresh secret and returns the hook
// URL "https://{hook_domain}/{oid}/stelvane/{secret}".
std::string create_webhook_adapter(const std::string& oid, const std::string& org_jwt,
                                   const std::string& installation_key, const std::string& install_id,
                                   const std::string& hook_domain, const Endpoints& at = Endpoints::deployment());

void create_dr_rule(const DrRuleRequest& rule, const Endpoints& at = Endpoints::deployment());

}  // namespace stelvane::cloud::nx_api
