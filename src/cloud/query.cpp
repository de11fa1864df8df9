/*
 * Sends a hook run's events to the organization's hook endpoint and turns the cloud's answer into
 * a verdict. create_hook_client splits the configured hook URL into an endpoint and a secret.
 * authorize and notify then build the same request document: meta_data about this machine and run,
 * followed by the payload under the request type. They POST it with the secret in a header.
 * authorize parses the answer into allow or block and throws on any failure, while notify only
 * logs how its request went. redact_hook_url keeps the secret out of every message that shows a
 * URL.
 */
#include "cloud/query.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/build_info.hpp"
#include "common/error.hpp"
#include "common/json_input.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "http/client.hpp"
#include "logging/capped.hpp"
#include "logging/log.hpp"

namespace stelvane::cloud::query {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

spdlog::logger& log() { return logging::get("stelvane::cloud::query"); }

// Renders an optional string for debug lines: "None" when absent, otherwise "Some(...)" around the
// value written as a JSON string.
std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", logging::capped_dump(json(*value), -1)) : std::string("None");
}

std::string new_request_id() { return common::uuid_v4(); }

// The buffer has at least 256 bytes, or HOST_NAME_MAX+1 when that is larger; a sysconf result of
// -1 falls back to 256. One byte is held back from gethostname so a terminating NUL is always
// present.
std::optional<std::string> host_name() {
  long max = sysconf(_SC_HOST_NAME_MAX);
  std::vector<char> buf(static_cast<size_t>(std::max(max + 1, 256L)), '\0');
  if (gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  std::string name(buf.data());  // ends at the first NUL
  // A name that is not valid UTF-8 is treated as unavailable, so meta_data leaves "hostname" out
  // rather than writing bad JSON text.
  if (!common::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::optional<std::string> user_name() { return common::account_user_name(); }

// The first string among the members in which the assistants name their
// conversation (their rows' session keys, in row order).
std::optional<std::string> session_id(const json& payload) {
  // A payload that is not an object, such as an array or a string, has no session id.
  if (!payload.is_object()) return std::nullopt;
  for (const Assistant& row : assistant_rows()) {
    for (std::string_view key : row.session_keys) {
      auto it = payload.find(key);
      if (it != payload.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return std::nullopt;
}

ordered_json meta_data(const HookClient& client, std::string_view type, const json& payload) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch would give a negative timestamp, so the request fails instead.
  if (since_epoch.count() < 0) throw Error("Unable to get current timestamp");
  ordered_json meta;
  meta["ts"] = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // Without a config, the installation id is sent as an empty string rather than being left out.
  meta["installation_id"] = client.config != nullptr ? client.config->install_id : std::string();
  meta["request_id"] = new_request_id();
  if (auto host = host_name()) {
    meta["hostname"] = *host;
  } else {
    log().warn("Unable to get localhostname");
  }
  if (auto session = session_id(payload)) {
    meta["session_id"] = *session;
  } else {
    log().warn("Unable to find a session id in hook data");
  }
  meta["source"] = std::string(source_name(client.provider));
  meta["type"] = std::string(type);
  // A missing account name is left out silently, unlike the hostname and session id, which log a
  // warning.
  if (auto user = user_name()) meta["username"] = *user;
  meta["ppid"] = static_cast<long long>(getppid());
  ordered_json version;
  version["version"] = build::kVersion;
  version["hash"] = build::kBuildId;
  meta["version"] = std::move(version);
  return meta;
}

// The request as sent: {"meta_data": {...}, "<type>": payload}. A parsed payload
// keeps its object members sorted, which is the order they are written in; the
// payload is written in place rather than copied into the document.
std::string request_text(const ordered_json& meta, std::string_view type, const json& payload) {
  // The type goes through json so it is quoted and escaped. For type "auth" the head is
  // {"meta_data":{...},"auth": and the payload and the closing brace follow.
  const std::string head = "{\"meta_data\":" + meta.dump() + "," + json(std::string(type)).dump() + ":";
  std::string body;
  // Sized once: the payload can be large, and growing the text would hold up to
  // twice its size.
  body.reserve(head.size() + logging::dumped_size(payload, -1) + 1);
  body += head;
  // Writes the payload compactly straight into body, with no indent and no ASCII escaping, so no
  // separate copy of its text is made.
  nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char, std::string>(body), ' ');
  writer.dump(payload, false, false, 0);
  body += "}";
  return body;
}

// The debug record of a request: the same document pretty-printed, the payload
// cut at the record cap.
std::string request_log_text(const ordered_json& meta, std::string_view type, const json& payload) {
  ordered_json doc;
  doc["meta_data"] = meta;
  doc[std::string(type)] = nullptr;
  // ordered_json keeps insertion order, so the null placeholder is the last member and the dump
  // ends with "null\n}", which the resize cuts off exactly.
  std::string head = doc.dump(2);
  // Everything up to the placeholder, then the payload indented one level.
  head.resize(head.size() - std::string_view("null\n}").size());
  return head + logging::capped_dump(payload, 2, logging::kRecordCap, 2) + "\n}";
}

http::Request hook_request(const HookClient& client, std::string body) {
  http::Request req;
  req.method = "POST";
  // The URL carries no secret; the secret travels only in the nx-secret header.
  req.url = client.endpoint;
  req.header("nx-secret", client.secret);
  req.json(std::move(body), "application/json; charset=UTF-8");
  req.timeout = client.deadline;
  return req;
}

long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Serialises the request (and, for debug logs, its pretty form).
std::string serialize(const HookClient& client, std::string_view type, const json& payload, const char* failure) {
  // Kept outside the try, so timestamp errors are not relabelled with the serialisation failure
  // message.
  ordered_json meta = meta_data(client, type, payload);
  try {
    if (log().should_log(spdlog::level::debug)) {
      log().debug("CLOUD_REQUEST ({}):\n{}", type, request_log_text(meta, type, payload));
    }
    return request_text(meta, type, payload);
  } catch (const std::exception& e) {
    throw Error::wrap(failure, e);
  }
}

}  // namespace

std::string redact_hook_url(std::string_view url) {
  std::string text(url.substr(0, url.find_first_of("?#")));
  // "scheme://" only at the start: a "://" further on is part of the path.
  std::size_t scheme_end = text.find("://");
  // A '/' before "://" means the match lies inside the path, so the text is read as having no
  // scheme.
  if (scheme_end != std::string::npos && text.find('/') < scheme_end) scheme_end = std::string::npos;
  const std::size_t authority_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t path_start = text.find('/', authority_start);
  // With no path, a length of npos takes the rest of the text as the authority.
  std::string authority =
      text.substr(authority_start, path_start == std::string::npos ? path_start : path_start - authority_start);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string out = (scheme_end == std::string::npos ? std::string() : text.substr(0, authority_start)) + authority;
  if (path_start != std::string::npos) {
    const std::size_t last = text.rfind('/');
    out += text.substr(path_start, last - path_start) + "/…";
  } else if (scheme_end == std::string::npos) {
    out = "…";  // no telling which part is the secret
  }
  return common::printable_text(out);
}

HookUrl split_hook_url(const std::string& url) {
  // Every error inside is wrapped with the redacted URL, so the full URL and its secret never
  // reach the message.
  return with_context("Unable to get secret from " + redact_hook_url(url), [&] {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) throw Error("Invalid webhook URL format", {parsed.error().message()});
    boost::urls::url u(*parsed);
    // The parser reads a port that is no number ("https://h:x/…") as an empty
    // port followed by a path without its leading slash; splitting that would
    // send the secret to another address than the one written.
    if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
      throw Error("Invalid webhook URL format", {"invalid port"});
    }
    if (!u.has_authority() && !u.is_path_absolute()) throw Error("Webhook URL has no path segments");
    std::vector<std::string> segments;
    // Segments stay percent-encoded, so the secret is sent, and the endpoint rebuilt, exactly as
    // written in the URL.
    for (auto segment : u.encoded_segments()) segments.emplace_back(segment);
    if (segments.size() < 3) {
      throw Error("Invalid webhook URL format. Expected: https://hooks.domain/oid/name/secret");
    }
    HookUrl out;
    out.secret = segments.back();
    if (out.secret.empty()) throw Error("Secret segment in webhook URL cannot be empty");
    segments.pop_back();
    std::string path;
    for (const auto& segment : segments) path += "/" + segment;
    // Only the path is replaced; the scheme, authority and any query of the URL are kept as
    // written.
    u.set_encoded_path(path);
    out.endpoint = std::string(u.buffer());
    return out;
  });
}

HookClient create_hook_client(const config::Config& config, ProviderKind kind) {
  // Both the oid and the URL must be set; either one empty counts as not logged in.
  if (config.org.oid.empty() || config.org.url.empty()) {
    throw NotLoggedIn();
  }
  log().info("Authorized for oid={}", config.org.oid);
  HookUrl parts = split_hook_url(config.org.url);
  log().info("Using url={}", parts.endpoint);
  // The client stores a pointer to config, so config must outlive it.
  return HookClient{std::move(parts.endpoint), std::move(parts.secret), &config, kind};
}

std::string build_request(const HookClient& client, std::string_view type, const json& payload) {
  // Gives the same text that authorize and notify send, without their debug record or the wrapped
  // error message.
  return request_text(meta_data(client, type, payload), type, payload);
}

CloudResponse parse_cloud_response(std::string_view body) {
  try {
    // A repeated key would make the verdict depend on which copy the reader keeps.
    json doc = common::json_input::parse(body, {.reject_duplicate_keys = true});
    if (!doc.is_object()) throw Error("expected a JSON object, found " + std::string(doc.type_name()));
    auto it = doc.find("success");
    if (it == doc.end()) throw Error("missing field `success`");
    CloudResponse out;
    if (!it->is_boolean()) throw Error("invalid type for `success`: expected a boolean");
    out.success = it->get<bool>();
    // An absent or null member leaves the field unset; any other non-string type rejects the whole
    // answer.
    auto text = [&](const char* name, std::optional<std::string>& slot) {
      auto m = doc.find(name);
      if (m == doc.end() || m->is_null()) return;
      if (!m->is_string()) throw Error(fmt::format("invalid type for `{}`: expected a string", name));
      slot = m->get<std::string>();
    };
    text("reason", out.reason);
    text("error", out.error);
    text("rule", out.rule);
    auto rejected = doc.find("rejected");
    if (rejected != doc.end() && !rejected->is_null()) {
      if (!rejected->is_boolean()) throw Error("invalid type for `rejected`: expected a boolean");
      out.rejected = rejected->get<bool>();
    }
    return out;
  } catch (const std::exception& e) {
    // Every failure to read the answer, whether from the parser or a field check above, surfaces
    // under one message with the detail as its cause.
    throw Error::wrap("Authorization server returned invalid JSON response", e);
  }
}

// Traced: with reason "x" and rule "r" set, the result is "Command blocked by policy. Reason: x
// Rule: r". The order is always reason, rule, then error.
std::string block_message(const CloudResponse& response) {
  std::string message = "Command blocked by policy.";
  if (response.reason) message += " Reason: " + *response.reason;
  if (response.rule) message += " Rule: " + *response.rule;
  if (response.error) message += " Error: " + *response.error;
  return message;
}

AuthResult authorize(const HookClient& client, const json& payload) {
  log().debug("Preparing authorization request to cloud");
  log().debug("Session ID: {}", optional_text(session_id(payload)));
  std::string body = serialize(client, "auth", payload, "Failed to serialize authorization request");
  log().debug("Sending authorization to: {}", client.endpoint);
  log().debug("Timeout: {}s", std::chrono::duration<double>(client.deadline).count());

  auto start = Clock::now();
  http::Response res;
  try {
    res = http::request(hook_request(client, std::move(body)));
  } catch (const std::exception& e) {
    // The message names the endpoint, which holds no secret.
    throw Error::wrap("Failed to connect to hook server at " + client.endpoint, e);
  }
  long long rtt = elapsed_ms(start);
  log().debug("Authorization response: status={}, rtt={}ms", res.status, rtt);

  if (!res.ok()) {
    // A body that is not UTF-8 is replaced rather than copied into the message.
    std::string text = common::is_valid_utf8(res.body) ? res.body : std::string("Unknown error");
    throw Error(fmt::format("Authorization request failed with status {}: {}", res.status, text));
  }
  // The verdict is parsed only from valid UTF-8; the error gives the length of the valid prefix.
  if (!common::is_valid_utf8(res.body)) {
    throw Error(fmt::format("Authorization response body is not valid UTF-8 (valid up to byte {})",
                            common::valid_utf8_prefix(res.body)));
  }
  log().debug("Cloud response body: {}", logging::capped_text(res.body));
  CloudResponse answer = parse_cloud_response(res.body);
  log().info("Authorization result: allow={} reason={} (rtt={}ms)", answer.success, optional_text(answer.reason), rtt);
  // An allowed tool use returns the defaults: allowed true and an empty block message.
  if (answer.success) return AuthResult{};
  std::string message = block_message(answer);
  log().debug("Block message: {}", logging::capped_text(message));
  return AuthResult{false, std::move(message)};
}

void notify(const HookClient& client, json payload) {
  log().debug("Preparing notification request to cloud");
  log().debug("Session ID: {}", optional_text(session_id(payload)));
  std::string body = serialize(client, "notify", payload, "Failed to serialize notification request");
  // Releases the payload before sending, so during the request only the serialised body holds its
  // data.
  payload = json();  // consumed: the body holds its text
  log().debug("Sending notification to: {}", client.endpoint);

  auto start = Clock::now();
  try {
    http::Response res = http::request(hook_request(client, std::move(body)));
    long long rtt = elapsed_ms(start);
    log().debug("Notification response: status={}", res.status);
    // The status is logged but not checked: a non-2xx answer still counts as sent.
    log().info("Notification sent (status={}, rtt={}ms)", res.status, rtt);
  } catch (const Error& e) {
    log().error("Notification failed (rtt={}ms): {}", elapsed_ms(start), logging::capped_text(e.chain()));
  }
}

}  // namespace stelvane::cloud::query
