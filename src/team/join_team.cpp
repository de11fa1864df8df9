/*
 * Joins this machine to a team from its hook URL: checked_oid parses the URL and takes the
 * organization ID from its first path segment. join_team then writes that ID and the URL into the
 * configuration, saves it and places the executable at its installed path. The save happens before
 * placing, and a placing failure is returned in Joined rather than thrown.
 */
#include "team/join_team.hpp"

#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/paths.hpp"
#include "config/loader.hpp"
#include "install/install.hpp"
#include "resources/resources.hpp"

namespace stelvane::team {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first path segment of a team URL, in its encoded form, after the checks in
// the order the user is told about them.
std::string checked_oid(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw Error("Invalid URL format", {parsed.error().message()});
  const boost::urls::url_view& u = *parsed;

  // Scheme and host are compared in lower case; the suffix from the resources is used as it
  // stands.
  if (ascii_lower(u.scheme()) != "https") throw Error("Team URL must use HTTPS");
  if (!u.has_authority() || u.encoded_host().empty()) throw Error("Team URL must have a valid host");

  const std::string suffix(resources::deployment_value("hook_domain_suffix"));
  if (!ascii_lower(u.encoded_host()).ends_with(suffix))
    throw Error(fmt::format("Team URL must be a Nexmoor hook URL (*{})", suffix));

  // An authority without a path has the root path.
  const std::string_view path = u.encoded_path().empty() ? std::string_view("/") : std::string_view(u.encoded_path());
  if (path.front() != '/') throw Error("URL has no path segments");
  std::vector<std::string_view> segments;
  std::string_view rest = path.substr(1);
  // Empty segments are kept: "/o1/n/" gives "o1", "n" and "" and passes, while "//a/b" gives "",
  // "a" and "b" and fails on the empty ID.
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1))
    segments.push_back(rest.substr(0, slash));
  segments.push_back(rest);
  // "/o1/name/secret" yields three segments and returns "o1"; "/o1/name" has two and is rejected.
  if (segments.size() < 3)
    throw Error(fmt::format("Invalid team URL format. Expected: https://<id>{}/<oid>/<name>/<secret>", suffix));
  if (segments.front().empty()) throw Error("Organization ID in URL cannot be empty");
  return std::string(segments.front());
}

}  // namespace

Joined join_team(std::string_view url, const config::LoadedConfig& loaded) {
  // A configuration loading error is thrown before the URL is even checked.
  config::Config cfg = loaded.get();
  const std::string oid = checked_oid(url);

  cfg.org.oid = oid;
  // The name is cleared rather than taken from the URL's second segment.
  cfg.org.name.clear();
  cfg.org.url = std::string(url);
  config::save_config(cfg);

  Joined joined{std::string(url), common::prepare_installed_executable_path(), std::nullopt, {}};
  try {
    install::place_executable(joined.executable);
  } catch (const std::exception& e) {
    // The configuration is already saved at this point, so a placing failure is reported through
    // `placing` while the new configuration is still returned.
    joined.placing = e.what();
  }
  joined.config = std::move(cfg);
  return joined;
}

}  // namespace stelvane::team
