/*
 * A client for the cloud service's REST API used during team set-up. It exchanges an identity
 * token for user or organization JWTs, creates the user profile, and lists, names and creates
 * organizations. It also registers an installation key, a webhook adapter and detection rules.
 * Every call builds a request with a 30-second timeout and followed redirects, sends it through
 * send, and checks the status under one of two rules. Bodies are parsed as UTF-8 JSON and read
 * through Record, whose errors name the missing or mistyped field. RetryClock lets the
 * organization JWT wait run on a real or supplied clock.
 */
#include "cloud/nx_api.hpp"

#include <thread>
#include <utility>

#include "common/error.hpp"
#include "common/json_input.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "http/client.hpp"
#include "logging/log.hpp"
#include "resources/resources.hpp"

namespace stelvane::cloud::nx_api {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::chrono::seconds kRequestTimeout{30};
// The pause between organization JWT attempts.
constexpr std::chrono::seconds kRetryPause{5};
// A failed attempt that ends after more than this many whole seconds is the last.
constexpr long kRetryLimitSeconds = 119;

spdlog::logger& log() { return logging::get(kLogTarget); }

// Which statuses count as success for an operation.
enum class StatusRule {
  Success2xx,  // 200 to 299
  Below400,    // anything below 400
};

http::Request make_request(std::string method, std::string url) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = kRequestTimeout;
  // Redirects are followed, so the status checks see the final response.
  req.follow_redirects = true;
  return req;
}

// Adds the token as a bearer Authorization header and returns the same request, so calls can
// chain.
http::Request& bearer(http::Request& req, const std::string& token) {
  return req.header("Authorization", "Bearer " + token);
}

// Sends the request; a failed exchange becomes `context` over the transport error.
// Only the method, the URL and the status are logged: bodies and headers carry
// tokens and keys.
http::Response send(const http::Request& req, const std::string& context) {
  log().debug("{} {}", req.method, req.url);
  http::Response res = with_context(context, [&] { return http::request(req); });
  log().debug("{} {} answered {} ({} bytes)", req.method, req.url, res.status, res.body.size());
  return res;
}

void check_status(const http::Response& res, StatusRule rule, std::string_view what) {
  // A 304 passes Below400 but fails Success2xx. A body that is not UTF-8 is reported as "Unknown
  // error" instead of being printed.
  const bool ok = rule == StatusRule::Success2xx ? (res.status >= 200 && res.status <= 299) : res.status < 400;
  if (ok) return;
  // The body is the server's text: shown escaped and cut to a readable length.
  const std::string body =
      common::is_valid_utf8(res.body) ? common::printable_text(res.body) : std::string("Unknown error");
  throw Error(std::string(what) + " failed with status " + std::to_string(res.status) + ": " + body);
}

// Reads the fields of one JSON response record; every problem names the field.
class Record {
 public:
  // Keeps a reference to the JSON value, so that value must outlive the Record. Here every Record
  // lives inside a deserialize callback over the parsed body.
  Record(const json& value, std::string name) : value_(value), name_(std::move(name)) {
    if (!value_.is_object()) throw Error(name_ + " is not a JSON object");
  }

  std::string text(const char* field) const {
    const json& v = required(field);
    if (!v.is_string()) throw Error("Field \"" + std::string(field) + "\" of " + name_ + " is not text");
    return v.get<std::string>();
  }

  // An absent field and a null field both yield nullopt; a present value that is not text is an
  // error.
  std::optional<std::string> optional_text(const char* field) const {
    const auto it = value_.find(field);
    if (it == value_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw Error("Field \"" + std::string(field) + "\" of " + name_ + " is not text");
    return it->get<std::string>();
  }

  bool boolean(const char* field) const {
    const json& v = required(field);
    if (!v.is_boolean()) throw Error("Field \"" + std::string(field) + "\" of " + name_ + " is not a boolean");
    return v.get<bool>();
  }

  // A nested record carries its own name, so errors inside it name the inner object.
  Record object(const char* field, std::string name) const { return Record(required(field), std::move(name)); }

  const json& array(const char* field) const {
    const json& v = required(field);
    if (!v.is_array()) throw Error("Field \"" + std::string(field) + "\" of " + name_ + " is not a list");
    return v;
  }

 private:
  const json& required(const char* field) const {
    const auto it = value_.find(field);
    if (it == value_.end()) throw Error("Missing field \"" + std::string(field) + "\" in " + name_);
    return *it;
  }

  const json& value_;
  std::string name_;
};

// Parses the body as UTF-8 JSON and hands it to `read`; any failure becomes
// `message` over the reason.
template <class F>
auto deserialize(const http::Response& res, const std::string& message, F&& read) {
  return with_context(message, [&] {
    if (!common::is_valid_utf8(res.body)) throw Error("The response body is not valid UTF-8");
    // try_parse yields nothing on a parse failure instead of throwing, which becomes the "not
    // JSON" error.
    std::optional<json> value = common::json_input::try_parse(res.body);
    if (!value) throw Error("The response body is not JSON");
    return read(*value);
  });
}

// Compact JSON text; a failure (text that is not UTF-8) becomes `message`.
template <class J>
std::string serialize(const J& value, const std::string& message) {
  // with_context turns a failing dump() into `message`.
  return with_context(message, [&] { return value.dump(); });
}

// A random version-4 UUID. It serves as the webhook secret and is also the last path part of the
// returned hook URL.
std::string new_secret() { return common::uuid_v4(); }

std::string jwt_exchange(const std::string& oid, const std::string& id_token, const Endpoints& at) {
  http::Request req = make_request("POST", at.jwt_url);
  // Sent as form fields, and the answer must be an object with a text "jwt".
  req.form({{"oid", oid}, {"fb_auth", id_token}});
  const http::Response res = send(req, "Failed to connect to authorization server at " + at.jwt_url);
  check_status(res, StatusRule::Success2xx, "JWT request");
  return deserialize(res, "Jwt endpoint returned invalid JSON response",
                     [](const json& v) { return Record(v, "the JWT response").text("jwt"); });
}

}  // namespace

Endpoints Endpoints::deployment() {
  // The API and JWT URLs come from the deployment values and the sign-up URL from the default
  // values.
  return {std::string(resources::deployment_value("api_url")), std::string(resources::deployment_value("jwt_url")),
          resources::default_value("firebase_signup_url")};
}

RetryClock RetryClock::real() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::seconds s) { std::this_thread::sleep_for(s); }};
}

// The user JWT uses the same exchange with the oid field set to "-".
std::string get_user_jwt(const std::string& id_token, const Endpoints& at) { return jwt_exchange("-", id_token, at); }

std::string get_org_jwt(const std::string& oid, const std::string& id_token, const Endpoints& at,
                        const RetryClock& clock) {
  const auto start = clock.now();
  while (true) {
    try {
      return jwt_exchange(oid, id_token, at);
    } catch (const std::exception& e) {
      // Elapsed time counts from the first attempt. An attempt failing at 118 s is retried 5 s
      // later. If that one fails at about 124 s, then 124 > 119 and its error is wrapped into the
      // timeout error. An attempt can take up to the 30-second timeout, so the whole wait can
      // exceed two minutes.
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
      if (elapsed.count() > kRetryLimitSeconds)
        throw Error::wrap("Unable to get JWT TOKEN (timed out after 2 minutes)", e);
      log().debug("JWT request for oid={} failed: {}", oid, e.what());
      // The reason goes to the debug log, and the user sees only the waiting message on the login
      // target.
      logging::get(kLoginLogTarget).info("Waiting for org to be ready... retrying in 5 seconds");
    }
    // Sleeps only after a failure; success returns from inside the loop.
    clock.sleep(kRetryPause);
  }
}

bool is_internal_user(std::string_view email) {
  // An email counts as internal when it ends in "@" plus either configured domain. The "@" stops a
  // longer domain that merely ends with the configured one from matching.
  for (const char* key : {"internal_mail_domain_1", "internal_mail_domain_2"}) {
    const std::string suffix = "@" + std::string(resources::deployment_value(key));
    if (email.ends_with(suffix)) return true;
  }
  return false;
}

void create_user_profile(const std::string& id_token, const std::string& email, const Endpoints& at) {
  log().info("Creating Nexmoor user profile for {}", email);
  ordered_json doc;
  doc["data"]["email"] = email;
  doc["data"]["metadata"]["is_custom_domain"] = false;
  doc["data"]["metadata"]["is_custom_domain_client"] = false;
  doc["data"]["metadata"]["is_internal_user"] = is_internal_user(email);

  http::Request req = make_request("POST", at.signup_url);
  bearer(req, id_token);
  req.json(serialize(doc, "Failed to serialize sign-up request"), "application/json; charset=UTF-8");
  const http::Response res = send(req, "Failed to call signUp Cloud Function");
  // Only 200 counts as created. A body saying the user already signed up or already exists is
  // logged as info, and other statuses of 400 or more are logged as errors. A bad status never
  // throws here; only a transport failure in send does.
  if (res.status == 200) {
    log().info("User profile created successfully");
    return;
  }
  const std::string body = common::is_valid_utf8(res.body) ? res.body : std::string("(non-utf8 response)");
  if (body.find("already signed up") != std::string::npos || body.find("already exists") != std::string::npos) {
    log().info("User profile already exists");
  } else if (res.status >= 400) {
    log().error("signUp returned unexpected status {}: {}", res.status, common::printable_text(body));
  }
}

std::vector<UserOrg> list_user_orgs(const std::string& user_jwt, const Endpoints& at) {
  // Requests names along with the ids, and at most 1000 organizations in one page.
  const std::string url = at.api_url + "/user/orgs?with_names=true&limit=1000";
  http::Request req = make_request("GET", url);
  bearer(req, user_jwt);
  const http::Response res = send(req, "Failed to get user orgs from " + url);
  check_status(res, StatusRule::Below400, "Get user orgs");
  return deserialize(res, "Unable to deserialize user orgs response", [](const json& v) {
    std::vector<UserOrg> orgs;
    for (const json& item : Record(v, "the user orgs response").array("orgs")) {
      const Record org(item, "an organization entry");
      // Each entry needs a text oid, while its name may be absent or null.
      orgs.push_back({org.text("oid"), org.optional_text("name")});
    }
    return orgs;
  });
}

std::string get_org_info(const std::string& oid, const std::string& org_jwt, const Endpoints& at) {
  const std::string url = at.api_url + "/orgs/" + oid;
  http::Request req = make_request("GET", url);
  bearer(req, org_jwt);
  const http::Response res = send(req, "Failed to get org info from " + url);
  check_status(res, StatusRule::Below400, "Get org info");
  return deserialize(res, "Unable to deserialize org info response",
                     [](const json& v) { return Record(v, "the org info response").text("name"); });
}

std::string get_org_urls(const std::string& oid, const Endpoints& at) {
  const std::string url = at.api_url + "/orgs/" + oid + "/url";
  // This request carries no Authorization header.
  const http::Response res = send(make_request("GET", url), "Failed to get org URLs from " + url);
  check_status(res, StatusRule::Below400, "Get org URLs");
  std::optional<std::string> hooks = deserialize(res, "Unable to deserialize org URLs response", [](const json& v) {
    return Record(v, "the org URLs response").object("url", "the org URLs").optional_text("hooks");
  });
  // A hooks URL that is absent or null is an error even though the response itself parsed.
  if (!hooks) throw Error("Hook URL not available for this organization");
  return *hooks;
}

bool check_org_name_available(const std::string& name, const std::string& user_jwt, const Endpoints& at) {
  // The name is URL-encoded into the query so spaces and symbols reach the server intact.
  const std::string url = at.api_url + "/orgs/new?name=" + http::url_encode(name);
  http::Request req = make_request("GET", url);
  bearer(req, user_jwt);
  const http::Response res = send(req, "Failed to query " + name + " availability " + url);
  check_status(res, StatusRule::Success2xx, "Org availability check");
  return deserialize(res, "Unable to deserialize org availability response",
                     [](const json& v) { return Record(v, "the availability response").boolean("is_available"); });
}

std::string create_org(const std::string& name, const std::string& user_jwt, const Endpoints& at) {
  const std::string url = at.api_url + "/orgs/new";
  http::Request req = make_request("POST", url);
  bearer(req, user_jwt);
  req.form({{"loc", "auto"}, {"name", name}, {"template", ""}});
  const http::Response res = send(req, "Failed to create org at " + url);
  check_status(res, StatusRule::Success2xx, "Org creation");
  return deserialize(res, "Unable to deserialize org creation response", [](const json& v) {
    // The new organization's oid is read from inside the "data" object.
    return Record(v, "the org creation response").object("data", "the org creation data").text("oid");
  });
}

std::string create_installation_key(const std::string& oid, const std::string& org_jwt, const Endpoints& at) {
  const std::string url = at.api_url + "/installationkeys/" + oid;
  http::Request req = make_request("POST", url);
  bearer(req, org_jwt);
  // The key is tagged with the adapter name and described with it.
  req.form({{"tags", kAdapterName}, {"desc", std::string(kAdapterName) + " webhook adapter installation key"}});
  const http::Response res = send(req, "Failed to create installation key at " + url);
  check_status(res, StatusRule::Below400, "Installation key creation");
  return deserialize(res, "Unable to deserialize installation key response",
                     [](const json& v) { return Record(v, "the installation key response").text("iid"); });
}

std::string create_webhook_adapter(const std::string& oid, const std::string& org_jwt,
                                   const std::string& installation_key, const std::string& install_id,
                                   const std::string& hook_domain, const Endpoints& at) {
  // A new secret on every call, so each call registers a different hook URL.
  const std::string secret = new_secret();

  ordered_json metadata;
  metadata["enabled"] = true;
  metadata["tags"] = {kAdapterName, "nx:system"};
  ordered_json data;
  data["sensor_type"] = "webhook";
  ordered_json& webhook = data["webhook"];
  webhook["secret"] = secret;
  ordered_json& options = webhook["client_options"];
  options["hostname"] = kAdapterName;
  options["identity"]["oid"] = oid;
  options["identity"]["installation_key"] = installation_key;
  options["platform"] = "json";
  options["sensor_seed_key"] = install_id;
  options["mapping"]["event_type_path"] = "meta_data/type";
  options["mapping"]["sensor_key_path"] = "{{.meta_data.installation_id}}{{.meta_data.source}}";
  options["mapping"]["sensor_hostname_path"] =
      "{{.meta_data.username}}@{{.meta_data.hostname}} - {{.meta_data.source}}";
  webhook["dr_rules"]["enabled"] = true;
  // Both documents are serialized before the request is built, so a bad value fails before
  // anything is sent.
  const std::string data_text = serialize(data, "Failed to serialize webhook adapter data");
  const std::string metadata_text = serialize(metadata, "Failed to serialize webhook adapter data");

  // Only the oid is URL-encoded; the adapter name goes into the path as it is.
  const std::string url = at.api_url + "/hive/cloud_sensor/" + http::url_encode(oid) + "/" + kAdapterName + "/data";
  http::Request req = make_request("POST", url);
  bearer(req, org_jwt);
  req.form({{"data", data_text}, {"usr_mtd", metadata_text}});
  const http::Response res = send(req, "Failed to create webhook adapter at " + url);
  check_status(res, StatusRule::Below400, "Webhook adapter creation");
  // The response body is not read. The URL is built from the given hook domain, the oid, the
  // adapter name and the secret sent above.
  return "https://" + hook_domain + "/" + oid + "/" + kAdapterName + "/" + secret;
}

void create_dr_rule(const DrRuleRequest& rule, const Endpoints& at) {
  ordered_json metadata;
  metadata["enabled"] = true;
  metadata["tags"] = {kAdapterName};
  const std::string metadata_text = serialize(metadata, "Failed to serialize D&R rule metadata");
  // The trees keep their keys sorted; only the two top-level members are ordered.
  const std::string data_text = with_context("Failed to serialize D&R rule data", [&] {
    // Text that is not UTF-8 in either tree makes dump() throw, which becomes the serialization
    // error before any request is sent.
    return "{\"detect\":" + rule.detect.dump() + ",\"respond\":" + rule.respond.dump() + "}";
  });

  // Both the oid and the rule name are URL-encoded into the path.
  const std::string url =
      at.api_url + "/hive/dr-general/" + http::url_encode(rule.oid) + "/" + http::url_encode(rule.name) + "/data";
  http::Request req = make_request("POST", url);
  bearer(req, rule.org_jwt);
  req.form({{"data", data_text}, {"usr_mtd", metadata_text}});
  const http::Response res = send(req, "Failed to create D&R rule at " + url);
  // Nothing is returned on success, and a failing status throws.
  check_status(res, StatusRule::Below400, "D&R rule creation");
}

}  // namespace stelvane::cloud::nx_api
