/*
 * Emulates a cloud management API over HTTP: it issues JWTs from identity tokens, signs up
 * profiles, creates and lists organizations, and stores installation keys, webhook adapters and
 * detection rules in a shared Store. Every route goes through add_route. Its wrapper looks up the
 * route's fault under mutex_, waits out any delay (stop cuts the wait short), then may drop the
 * connection or force a reply. Otherwise it runs the handler and turns a thrown Refusal into
 * {"error"} with its status, and any other exception into 500. The /_devcloud/routes endpoints
 * edit the shared faults_ map at run time. provision_org builds a complete organization directly
 * on the Store, without HTTP.
 */
#include "management.hpp"

#include <httplib.h>

#include <stdexcept>
#include <thread>

#include "common/text.hpp"
#include "server.hpp"
#include "team/baseline_rules.hpp"

namespace devcloud {

using nlohmann::json;

namespace {

// Used as the adapter name, the hostname in its client options, the installation key's tags and
// the tag on every baseline rule that provision_org writes.
constexpr const char* kAdapterName = "stelvane";
constexpr const char* kRoutesPath = "/_devcloud/routes";
// 8 * 1024 * 1024 = 8388608 bytes, the largest POST body the wrapper accepts before answering 413.
constexpr std::size_t kMaxFormBody = 8 * 1024 * 1024;

// Splits an x-www-form-urlencoded body on '&' and then on the first '='. Example: "a=1&b=x+y"
// gives a="1" and b="x y". A pair without '=' keeps the whole text as the key with an empty value.
// Params is a multimap, so repeated keys are all kept.
void parse_form(std::string_view body, httplib::Params& params) {
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    // With no '&' left, amp is npos and substr takes the rest of the body as the last pair.
    const std::string_view pair = body.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // "+" is a space, "%XX" a byte; a broken escape stays as it is.
    params.emplace(stelvane::common::percent_decode(pair.substr(0, eq), true),
                   eq == std::string_view::npos ? "" : stelvane::common::percent_decode(pair.substr(eq + 1), true));
    // The last pair was just handled, so the loop stops here instead of calling remove_prefix with
    // npos + 1.
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
}

// A refusal with its status; turned into {"error": message}.
struct Refusal : std::runtime_error {
  // Refusal derives from runtime_error, so the wrapper must catch it before std::exception, or
  // every refusal would come back as 500.
  Refusal(int code, const std::string& message) : std::runtime_error(message), status(code) {}
  int status;
};

// Wall-clock milliseconds since the epoch. This is the same unit as Org::ready_at_ms and the
// "created" field of a profile.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// A missing parameter is a client error (400). A parameter that is present but empty is returned
// as "".
std::string param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) throw Refusal(400, std::string("missing parameter \"") + name + "\"");
  return req.get_param_value(name);
}

json json_param(const httplib::Request& req, const char* name) {
  // allow_exceptions is false, so malformed text gives a discarded value instead of a parse
  // exception. That value is then turned into a 400 that names the parameter.
  json value = json::parse(param(req, name), nullptr, false);
  if (value.is_discarded()) throw Refusal(400, std::string("parameter \"") + name + "\" is not JSON");
  return value;
}

// The `where` text only labels the error, e.g. "rule data lacks \"detect\"". A non-object input
// fails the same way as a missing key.
const json& member(const json& object, const char* name, const char* where) {
  if (!object.is_object() || !object.contains(name)) throw Refusal(400, std::string(where) + " lacks \"" + name + "\"");
  // The const operator[] is only safe because contains() was checked just above.
  return object[name];
}

std::string text_member(const json& object, const char* name, const char* where) {
  const json& v = member(object, name, where);
  // Both a non-string and an empty string are refused, so callers can rely on the text having
  // content.
  if (!v.is_string() || v.get_ref<const std::string&>().empty())
    throw Refusal(400, std::string(where) + ": \"" + name + "\" must be non-empty text");
  return v.get<std::string>();
}

// Escapes the four characters that could break out of element text in the team page. Every other
// byte is copied through unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

StoredRule rule_from_record(const std::string& name, const json& data, const json& metadata) {
  // detect and respond are copied as given, with no checks on their shape. A rule starts enabled
  // and untagged unless the metadata says otherwise.
  StoredRule rule{name, member(data, "detect", "rule data"), member(data, "respond", "rule data"), true, {}};
  if (metadata.is_object()) {
    // An "enabled" of any non-boolean type is ignored, and so is any tag that is not a string.
    // Neither is an error.
    if (metadata.contains("enabled") && metadata["enabled"].is_boolean()) rule.enabled = metadata["enabled"];
    if (metadata.contains("tags") && metadata["tags"].is_array())
      for (const auto& t : metadata["tags"])
        if (t.is_string()) rule.tags.push_back(t);
  }
  return rule;
}

}  // namespace

// Writes every member, defaults included, so a listed fault always shows its full shape.
json RouteFault::to_json() const {
  return {{"delay_ms", delay_ms}, {"status", status}, {"body", body},
          {"garbage", garbage},   {"close", close},   {"paths", paths}};
}

RouteFault RouteFault::from_json(const json& j) {
  if (!j.is_object()) throw std::invalid_argument("a route fault must be a JSON object");
  RouteFault f;
  // Keys that are missing keep their defaults, so {} parses to a fault that changes nothing. Each
  // key present is type-checked, and any unknown key throws.
  for (const auto& [key, value] : j.items()) {
    if (key == "delay_ms" || key == "status") {
      // The range check runs before get<int>, so the conversion cannot overflow. It applies to
      // both delay_ms and status.
      if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > 3600000)
        throw std::invalid_argument("\"" + key + "\" must be a non-negative integer");
      (key == "delay_ms" ? f.delay_ms : f.status) = value.get<int>();
      // status 0 means "no forced status". Any other value must be 100–599, so e.g. 700 passes the
      // range check above but fails here.
      if (key == "status" && f.status != 0 && (f.status < 100 || f.status > 599))
        throw std::invalid_argument("\"status\" must be an HTTP status");
    } else if (key == "body") {
      if (!value.is_string()) throw std::invalid_argument("\"body\" must be text");
      f.body = value.get<std::string>();
    } else if (key == "garbage" || key == "close") {
      if (!value.is_boolean()) throw std::invalid_argument("\"" + key + "\" must be true or false");
      (key == "garbage" ? f.garbage : f.close) = value.get<bool>();
    } else if (key == "paths") {
      if (!value.is_array()) throw std::invalid_argument("\"paths\" must be a list of texts");
      for (const auto& p : value) {
        if (!p.is_string()) throw std::invalid_argument("\"paths\" must be a list of texts");
        f.paths.push_back(p.get<std::string>());
      }
    } else {
      throw std::invalid_argument("unknown fault \"" + key + "\"");
    }
  }
  return f;
}

namespace {

// The only valid names are the entries of kRouteNames. Any other name throws invalid_argument.
void check_route_name(const std::string& name) {
  for (const char* known : kRouteNames)
    if (name == known) return;
  throw std::invalid_argument("unknown route \"" + name + "\"");
}

std::map<std::string, RouteFault> faults_from_json(const json& j) {
  // The map is built completely before it is returned, so one bad entry throws and returns
  // nothing.
  if (!j.is_object()) throw std::invalid_argument("route faults must be a JSON object");
  std::map<std::string, RouteFault> out;
  for (const auto& [name, value] : j.items()) {
    check_route_name(name);
    out[name] = RouteFault::from_json(value);
  }
  return out;
}

json faults_to_json(const std::map<std::string, RouteFault>& faults) {
  json out = json::object();
  for (const auto& [name, f] : faults) out[name] = f.to_json();
  return out;
}

}  // namespace

// Splits at the first '=' only, so the JSON part may itself contain '='. Example:
// dr-rule={"status":500} sets the dr-rule fault. Setting the same route again overwrites it.
void parse_route_fault(const std::string& text, std::map<std::string, RouteFault>& faults) {
  const auto eq = text.find('=');
  if (eq == std::string::npos) throw std::invalid_argument("expected ROUTE=JSON, got \"" + text + "\"");
  const std::string name = text.substr(0, eq);
  check_route_name(name);
  const json value = json::parse(text.substr(eq + 1), nullptr, false);
  if (value.is_discarded()) throw std::invalid_argument("the fault of " + name + " is not JSON");
  faults[name] = RouteFault::from_json(value);
}

// Members are initialised in declaration order, so options_ is already moved in when faults_
// copies its faults.
ManagementService::ManagementService(Store& store, ManagementOptions options)
    : store_(store), keys_(store.dir()), options_(std::move(options)), faults_(options_.faults) {}

void ManagementService::stop() {
  {
    // stopping_ is set under the lock so that a waiter's predicate check cannot miss it between
    // testing and sleeping.
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

bool ManagementService::pause(int ms) {
  std::unique_lock lock(mutex_);
  // wait_for with a predicate returns the predicate's value. So pause returns true when the full
  // delay elapsed and false when stop() woke it.
  return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// Returns a copy, so the caller can act on the fault after the lock is released.
RouteFault ManagementService::fault_for(const std::string& name, const std::string& path) {
  std::lock_guard guard(mutex_);
  const auto it = faults_.find(name);
  if (it == faults_.end()) return {};
  const RouteFault& f = it->second;
  // A non-empty paths list limits the fault to matching requests, by substring. Example: paths
  // ["r1"] matches "/api/v1/hive/dr-general/o1/r1/data" but not ".../r2/data".
  if (!f.paths.empty() && std::none_of(f.paths.begin(), f.paths.end(),
                                       [&](const std::string& p) { return path.find(p) != std::string::npos; }))
    return {};
  return f;
}

void ManagementService::route(httplib::Server& svr, const char* method, const char* pattern, const char* name,
                              Handler handler) {
  // Binds the member-function pointer to this so that management handlers share add_route's fault
  // wrapper.
  add_route(svr, method, pattern, name,
            [this, handler](const httplib::Request& req, httplib::Response& res) { (this->*handler)(req, res); });
}

void ManagementService::add_route(httplib::Server& svr, const char* method, const char* pattern, const char* name,
                                  std::function<void(const httplib::Request&, httplib::Response&)> handler) {
  // name is copied into a std::string because the wrapper runs long after the caller's pointer may
  // be gone.
  auto wrapped = [this, name = std::string(name), handler](const httplib::Request& req, httplib::Response& res) {
    const RouteFault f = fault_for(name, req.path);
    // Faults are applied in a fixed order: the delay first, then close, then a forced status or
    // garbage. A delay alone is followed by the normal handler. If stop() interrupts the delay,
    // the handler returns without filling the response.
    if (f.delay_ms > 0 && !pause(f.delay_ms)) return;
    if (f.close) {
      drop_connection(req);
      return;
    }
    // Example: {"delay_ms":2000,"status":503,"body":"{}"} waits two seconds, then answers 503 with
    // "{}". garbage without a status answers 200.
    if (f.status > 0 || f.garbage) {
      res.status = f.status > 0 ? f.status : 200;
      if (f.garbage) {
        res.set_content("<html>this is not JSON", "text/html");
      } else {
        res.set_content(f.body, "application/json");
      }
      return;
    }
    try {
      handler(req, res);
    } catch (const Refusal& e) {
      reply(res, e.status, {{"error", e.what()}});
    } catch (const std::exception& e) {
      reply(res, 500, {{"error", e.what()}});
    }
  };
  // Only "GET" is treated specially. Every other method string is registered as POST.
  if (std::string_view(method) == "GET") {
    svr.Get(pattern, wrapped);
    return;
  }
  // The body is read here: the library itself refuses form bodies above 8 KB,
  // and rule records are larger.
  svr.Post(pattern, [wrapped](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    // req is const and its body was not read yet, so a copy collects the body and receives the
    // decoded form params.
    httplib::Request full = req;
    read([&full](const char* data, std::size_t size) {
      full.body.append(data, size);
      // Returning false stops the reader once the limit is crossed. The size check below then
      // turns that into 413.
      return full.body.size() <= kMaxFormBody;
    });
    if (full.body.size() > kMaxFormBody) {
      reply(res, 413, {{"error", "body too large"}});
      return;
    }
    // Only form bodies are decoded into params. JSON bodies, as sign-up sends, stay in body for
    // the handler.
    if (full.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
      parse_form(full.body, full.params);
    wrapped(full, res);
  });
}

// The control routes are registered directly rather than through add_route, so faults never affect
// them.
void ManagementService::control(httplib::Server& svr) {
  auto list = [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard guard(mutex_);
    reply(res, 200, faults_to_json(faults_));
  };
  // Reports a failed change as 400 and returns false so the caller skips listing.
  auto guarded = [](httplib::Response& res, auto&& change) {
    try {
      change();
    } catch (const std::exception& e) {
      reply(res, 400, {{"error", e.what()}});
      return false;
    }
    return true;
  };
  svr.Get(kRoutesPath, list);
  svr.Put(kRoutesPath, [this, list, guarded](const httplib::Request& req, httplib::Response& res) {
    if (!guarded(res, [&] {
          // The body is parsed and validated before the lock is taken, so an invalid body (and
          // json::parse throws on one) leaves the current faults untouched. An empty body clears
          // all faults.
          auto next = faults_from_json(req.body.empty() ? json::object() : json::parse(req.body));
          std::lock_guard guard(mutex_);
          faults_ = std::move(next);
        }))
      return;
    // list takes mutex_ itself, so it must run only after the change's guard has been released.
    list(req, res);
  });
  svr.Delete(kRoutesPath, [this, list](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard guard(mutex_);
      faults_.clear();
    }
    list(req, res);
  });
  // The pattern only admits lower-case letters and '-'. check_route_name still narrows the match
  // to the known names.
  const std::string one = std::string(kRoutesPath) + "/([a-z-]+)";
  svr.Put(one, [this, list, guarded](const httplib::Request& req, httplib::Response& res) {
    if (!guarded(res, [&] {
          const std::string name = req.matches[1];
          check_route_name(name);
          // An empty body stores a default fault, which is listed but has no effect.
          RouteFault f = RouteFault::from_json(req.body.empty() ? json::object() : json::parse(req.body));
          std::lock_guard guard(mutex_);
          faults_[name] = std::move(f);
        }))
      return;
    list(req, res);
  });
  svr.Delete(one, [this, list](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard guard(mutex_);
      // Erasing a name that has no fault is a no-op, and the current list is still returned.
      faults_.erase(req.matches[1]);
    }
    list(req, res);
  });
}

// httplib tries handlers of a method in registration order. So the GET "/api/v1/orgs/new" route
// must come before the org-info pattern, which would also match "new", and "/url" comes before the
// plain org pattern.
void ManagementService::install(httplib::Server& svr) {
  control(svr);
  route(svr, "POST", "/", "jwt", &ManagementService::jwt);
  route(svr, "POST", "/signUpStelvane", "signup", &ManagementService::signup);
  route(svr, "GET", "/api/v1/user/orgs", "user-orgs", &ManagementService::user_orgs);
  route(svr, "GET", "/api/v1/orgs/new", "org-available", &ManagementService::org_available);
  route(svr, "POST", "/api/v1/orgs/new", "org-create", &ManagementService::org_create);
  route(svr, "GET", R"(/api/v1/orgs/([^/]+)/url)", "org-urls", &ManagementService::org_urls);
  route(svr, "GET", R"(/api/v1/orgs/([^/]+))", "org-info", &ManagementService::org_info);
  route(svr, "POST", R"(/api/v1/installationkeys/([^/]+))", "installation-key", &ManagementService::installation_key);
  route(svr, "POST", R"(/api/v1/hive/cloud_sensor/([^/]+)/([^/]+)/data)", "webhook-adapter",
        &ManagementService::webhook_adapter);
  route(svr, "POST", R"(/api/v1/hive/dr-general/([^/]+)/([^/]+)/data)", "dr-rule", &ManagementService::dr_rule);
  // The web console's team page, which team setup only opens in a browser.
  svr.Get(R"(/app/stelvane/teams/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // The team page is registered directly, so route faults do not apply to it. Org name and oid
    // are escaped before they go into the HTML.
    const auto org = store_.find_org(req.matches[1]);
    if (!org) {
      res.status = 404;
      res.set_content("<!doctype html><title>Not found</title><p>No such team.</p>\n", "text/html; charset=utf-8");
      return;
    }
    res.set_content("<!doctype html><meta charset=\"utf-8\"><title>Team</title><h1>Team " + html_escape(org->name) +
                        "</h1><p>Organization " + html_escape(org->oid) + " on the local reference cloud.</p>\n",
                    "text/html; charset=utf-8");
  });
}

json ManagementService::require_jwt(const httplib::Request& req, const std::string& scope) {
  const std::string auth = req.get_header_value("Authorization");
  // "Bearer " is seven characters, so a size of 7 means the header carries no token at all.
  if (!auth.starts_with("Bearer ") || auth.size() == 7) throw Refusal(401, "missing bearer token");
  json claims;
  try {
    // Only tokens of kind "jwt" pass here. Identity tokens are checked with kind "id" in jwt and
    // signup.
    claims = keys_.verify(std::string_view(auth).substr(7), "jwt");
  } catch (const tokens::TokenError& e) {
    throw Refusal(401, e.what());
  }
  // A missing "oid" claim reads as "" and so never matches an organization scope. User calls pass
  // tokens::kUserScope as the scope.
  if (claims.value("oid", "") != scope)
    throw Refusal(403, scope == tokens::kUserScope ? "token is scoped to an organization, not to the user"
                                                   : "token is not valid for organization " + scope);
  return claims;
}

Org ManagementService::require_org(const std::string& oid) {
  auto org = store_.find_org(oid);
  if (!org) throw Refusal(404, "organization " + oid + " not found");
  return *org;
}

// Exchanges a verified identity token for a JWT scoped to oid. For the user scope, no organization
// checks are made.
void ManagementService::jwt(const httplib::Request& req, httplib::Response& res) {
  const std::string oid = param(req, "oid");
  json identity;
  try {
    identity = keys_.verify(param(req, "fb_auth"), "id");
  } catch (const tokens::TokenError& e) {
    throw Refusal(401, std::string("invalid identity token: ") + e.what());
  }
  if (oid != tokens::kUserScope) {
    const Org org = require_org(oid);
    if (!org.has_member(identity.value("email", ""))) throw Refusal(403, "not a member of organization " + oid);
    // Example: with org_ready_after of 30 s, an org created at T refuses org JWTs with 503 until T
    // + 30000 ms. Orgs created with ready_at_ms 0 are ready at once.
    if (now_ms() < org.ready_at_ms) throw Refusal(503, "organization " + oid + " is not ready yet");
  }
  // jwt_lifetime is in seconds, so expires_in is a count of seconds.
  reply(res, 200,
        {{"jwt", tokens::mint_jwt(keys_, identity, oid, options_.jwt_lifetime)},
         {"expires_in", options_.jwt_lifetime.count()}});
}

void ManagementService::signup(const httplib::Request& req, httplib::Response& res) {
  const std::string auth = req.get_header_value("Authorization");
  if (!auth.starts_with("Bearer ")) throw Refusal(401, "missing bearer token");
  json identity;
  try {
    identity = keys_.verify(std::string_view(auth).substr(7), "id");
  } catch (const tokens::TokenError& e) {
    throw Refusal(401, std::string("invalid identity token: ") + e.what());
  }
  // Sign-up reads a JSON body, not form fields, so the form decoding in add_route leaves it
  // untouched.
  const json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) throw Refusal(400, "body is not JSON");
  const json& data = member(body, "data", "sign-up request");
  const std::string email = text_member(data, "email", "sign-up data");
  // The profile may only be created for the e-mail address the identity token was issued to.
  if (email != identity.value("email", "")) throw Refusal(403, "e-mail address does not match the identity token");
  const json profile = {
      {"uid", identity["sub"]}, {"metadata", data.value("metadata", json::object())}, {"created", now_ms()}};
  // add_profile reports an existing profile by returning false, which becomes 409.
  if (!store_.add_profile(email, profile)) throw Refusal(409, "User profile already exists");
  reply(res, 200, {{"success", true}, {"uid", identity["sub"]}});
}

void ManagementService::user_orgs(const httplib::Request& req, httplib::Response& res) {
  const json claims = require_jwt(req, std::string(tokens::kUserScope));
  const std::string email = claims.value("email", "");
  // Names are only included when the parameter is exactly "true". An absent parameter reads as "".
  const bool with_names = req.get_param_value("with_names") == "true";
  json orgs = json::array();
  for (const auto& org : store_.list_orgs()) {
    if (!org.has_member(email)) continue;
    json item = {{"oid", org.oid}};
    if (with_names) item["name"] = org.name;
    orgs.push_back(std::move(item));
  }
  reply(res, 200, {{"orgs", orgs}});
}

void ManagementService::org_available(const httplib::Request& req, httplib::Response& res) {
  require_jwt(req, std::string(tokens::kUserScope));
  const std::string name = param(req, "name");
  const auto orgs = store_.list_orgs();
  const bool taken = std::any_of(orgs.begin(), orgs.end(), [&](const Org& o) { return o.name == name; });
  // A name that is present but empty is reported as unavailable. A missing name is a 400 from
  // param.
  reply(res, 200, {{"is_available", !taken && !name.empty()}});
}

void ManagementService::org_create(const httplib::Request& req, httplib::Response& res) {
  const json claims = require_jwt(req, std::string(tokens::kUserScope));
  const std::string name = param(req, "name");
  if (name.empty()) throw Refusal(400, "the organization name is empty");
  const auto orgs = store_.list_orgs();
  if (std::any_of(orgs.begin(), orgs.end(), [&](const Org& o) { return o.name == name; }))
    throw Refusal(409, "an organization named " + name + " already exists");
  // The ready time is only passed on when a delay is configured. Otherwise it is 0, which jwt
  // treats as already ready.
  const auto ready_at =
      now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(options_.org_ready_after).count();
  const Org org =
      store_.create_org(name, claims.value("email", ""), options_.org_ready_after.count() > 0 ? ready_at : 0);
  // loc is echoed back from the request but is not stored with the organization.
  reply(res, 200, {{"data", {{"oid", org.oid}, {"name", org.name}, {"loc", req.get_param_value("loc")}}}});
}

void ManagementService::org_info(const httplib::Request& req, httplib::Response& res) {
  const std::string oid = req.matches[1];
  require_jwt(req, oid);
  const Org org = require_org(oid);
  reply(res, 200, {{"oid", org.oid}, {"name", org.name}});
}

void ManagementService::org_urls(const httplib::Request& req, httplib::Response& res) {
  // This route needs no JWT. The port is whatever set_tls_port stored last, 0 before any call.
  const Org org = require_org(req.matches[1]);
  reply(res, 200, {{"url", {{"hooks", hook_host(org.oid) + ":" + std::to_string(tls_port_.load())}}}});
}

void ManagementService::installation_key(const httplib::Request& req, httplib::Response& res) {
  const std::string oid = req.matches[1];
  require_jwt(req, oid);
  require_org(oid);
  // tags and desc are optional and are stored as empty text when absent.
  const std::string iid = store_.add_installation_key(oid, req.get_param_value("tags"), req.get_param_value("desc"));
  reply(res, 200, {{"iid", iid}});
}

void ManagementService::webhook_adapter(const httplib::Request& req, httplib::Response& res) {
  const std::string oid = req.matches[1];
  const std::string name = req.matches[2];
  require_jwt(req, oid);
  const Org org = require_org(oid);
  const json data = json_param(req, "data");
  const json metadata = json_param(req, "usr_mtd");
  // A non-string sensor_type compares unequal and is refused the same way as a wrong string.
  if (member(data, "sensor_type", "adapter data") != "webhook") throw Refusal(400, "sensor_type must be \"webhook\"");
  const json& webhook = member(data, "webhook", "adapter data");
  const std::string secret = text_member(webhook, "secret", "webhook");
  const json& identity = member(member(webhook, "client_options", "webhook"), "identity", "client_options");
  // The oid inside the record must equal the oid in the path, and the key must already belong to
  // that org.
  if (text_member(identity, "oid", "identity") != oid) throw Refusal(400, "identity oid does not match the path");
  const std::string iid = text_member(identity, "installation_key", "identity");
  if (!org.has_installation_key(iid)) throw Refusal(400, "unknown installation key");
  // The full data and usr_mtd are stored as received, under the adapter name from the path.
  store_.put_adapter(oid, {name, secret, iid, {{"data", data}, {"usr_mtd", metadata}}});
  reply(res, 200, {{"success", true}, {"name", name}});
}

void ManagementService::dr_rule(const httplib::Request& req, httplib::Response& res) {
  const std::string oid = req.matches[1];
  const std::string name = req.matches[2];
  require_jwt(req, oid);
  require_org(oid);
  // Both data and usr_mtd are required as JSON. A usr_mtd that is not an object is accepted and
  // ignored.
  const StoredRule rule = rule_from_record(name, json_param(req, "data"), json_param(req, "usr_mtd"));
  try {
    // Validation errors from the store become 400 instead of falling through to the wrapper's 500.
    store_.put_rule(oid, rule);
  } catch (const std::invalid_argument& e) {
    throw Refusal(400, e.what());
  }
  reply(res, 200, {{"success", true}, {"name", name}});
}

// Writes straight to the Store, so no JWT checks, faults or readiness delay apply. The key, the
// adapter that references it and then the rules are created in that order.
Org provision_org(Store& store, const std::string& name, const std::string& owner) {
  const Org created = store.create_org(name, owner);
  const std::string iid = store.add_installation_key(created.oid, kAdapterName,
                                                     std::string(kAdapterName) + " webhook adapter installation key");
  const std::string secret = new_uuid();
  const json data = {
      {"sensor_type", "webhook"},
      {"webhook",
       {{"secret", secret},
        {"client_options",
         {{"hostname", kAdapterName}, {"identity", {{"oid", created.oid}, {"installation_key", iid}}}}}}}};
  store.put_adapter(created.oid, {kAdapterName, secret, iid, {{"data", data}}});
  namespace pr = stelvane::team::baseline_rules;
  for (const auto& rule : pr::baseline_rules())
    store.put_rule(created.oid,
                   {std::string(rule.name), pr::detect_tree(rule), pr::respond_list(rule), true, {kAdapterName}});
  // The org is read back after the writes, rather than returning the value create_org gave.
  return *store.find_org(created.oid);
}

}  // namespace devcloud
