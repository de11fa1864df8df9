// install and uninstall-hooks: choosing the providers, placing the executable and
// installing or removing each provider's hooks.

#include "hooks/install.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/paths.hpp"
#include "common/term.hpp"
#include "config/loader.hpp"
#include "hooks/install/shared.hpp"
#include "logging/log.hpp"
#include "tui/components/multiselect.hpp"

namespace stelvane::hooks::install {

namespace fs = std::filesystem;
using common::Style;
using providers::ProviderFactory;
using providers::ProviderInfo;

namespace detail {

// Shared logger for the helpers below and for the install and uninstall-hooks commands, so their
// messages carry one logger name.
spdlog::logger& log() { return logging::get("stelvane::hooks::install"); }

// A view that is only white space (or empty) gives an empty view; otherwise both ends are cut,
// e.g. "  a b \n" becomes "a b".
std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Only 'A' to 'Z' are changed, so "ALL" becomes "all" while bytes of multibyte UTF-8 text are left
// untouched.
std::string ascii_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// An Error thrown by a provider is kept whole, with its chain of causes; any other exception
// becomes a new Error holding its what() text.
Error as_error(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(e.what());
}

// Unlike install_provider_hooks, a provider that cannot be created only logs a warning and adds no
// row. Otherwise each hook type gets its own row, and a failure on one type does not stop the
// remaining types.
void remove_provider_hooks(const ProviderFactory& factory, std::vector<InstallResult>& results) {
  std::unique_ptr<providers::Provider> provider;
  try {
    provider = factory.create();
  } catch (const std::exception& e) {
    log().warn("Failed to create provider {}: {}", factory.id(), as_error(e).chain());
    return;
  }
  for (std::string_view type : factory.hook_types()) {
    InstallResult r{std::string(factory.display_name()), std::string(type), std::nullopt};
    try {
      provider->uninstall_hook(type);
    } catch (const std::exception& e) {
      r.error = as_error(e);
    }
    results.push_back(std::move(r));
  }
}

}  // namespace detail

using detail::as_error;
using detail::log;

namespace {

constexpr const char* kPickerHint = "↑↓ navigate, Space toggle, Enter confirm, Esc cancel";

// A provider that cannot be created gives a single row with hook type "*". Otherwise there is one
// row per hook type, and the loop goes on after a failed type so the summary shows every outcome.
void install_provider_hooks(const ProviderFactory& factory, std::vector<InstallResult>& results) {
  std::unique_ptr<providers::Provider> provider;
  try {
    provider = factory.create();
  } catch (const std::exception& e) {
    results.push_back({std::string(factory.display_name()), "*", as_error(e)});
    return;
  }
  for (std::string_view type : factory.hook_types()) {
    InstallResult r{std::string(factory.display_name()), std::string(type), std::nullopt};
    try {
      provider->install_hook(type);
    } catch (const std::exception& e) {
      r.error = as_error(e);
    }
    results.push_back(std::move(r));
  }
}

// With install_state set (uninstall), providers whose hooks are installed start selected;
// otherwise detected providers do. Callers treat an empty result as the user cancelling.
std::optional<std::vector<ProviderInfo>> pick_providers(const std::vector<ProviderInfo>& infos, const char* title,
                                                        bool install_state) {
  tui::MultiSelect<ProviderInfo> ms;
  ms.title = title;
  ms.hint = kPickerHint;
  ms.at_least_one = true;
  for (const auto& info : infos) {
    bool on = install_state ? info.hooks_installed : info.detected;
    ms.items.push_back({providers::status_label(info, install_state), info, on, on});
  }
  return tui::multi_select(ms);
}

}  // namespace

// The name and type columns are padded to 20 characters but never cut, so a longer value pushes
// the verdict to the right.
std::string format_result(const InstallResult& result, bool color) {
  std::string line = fmt::format("{:<20} {:<20} ", result.name, result.hook_type);
  if (!result.error) return line + common::styled("[SUCCESS]", Style::Green, color);
  return line + common::styled("[FAILURE]", Style::Red, color) + " " + result.error->message();
}

// "all" is tested after trimming and lowering the case. Otherwise the text is split on commas,
// with empty pieces dropped and duplicates kept, e.g. " a, ,b " gives ["a", "b"]. The ids are
// checked only after splitting, so the first unknown id in order is the one reported.
std::vector<std::string> parse_provider_ids(std::string_view providers, const std::vector<ProviderInfo>& discovered) {
  std::string_view text = detail::trim(providers);
  std::vector<std::string> ids;
  if (detail::ascii_lower(text) == "all") {
    for (const auto& info : discovered)
      if (info.detected) ids.emplace_back(info.id);
    if (ids.empty()) throw Error("No supported AI coding tools detected");
    return ids;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view piece =
        detail::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) ids.emplace_back(piece);
    // A piece with no comma after it is the last one: substr with npos takes the rest of the text.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (ids.empty()) throw Error("No provider IDs specified");
  for (const auto& id : ids)
    if (providers::find_factory(id) == nullptr) throw Error("Unknown provider ID: " + id);
  return ids;
}

void place_executable(const fs::path& destination) {
  log().info("Install location {}", destination.string());
  const fs::path current = common::current_executable();
  // Paths are compared lexically, so the same file reached through another spelling is still
  // copied.
  if (current == destination) {
    log().info("already installed at {}", destination.string());
    return;
  }
  std::error_code ec;
  // symlink_status counts even a dangling link as existing. An inspection error leaves the status
  // unknown, so existed is false. The value only feeds the log line below.
  bool existed = fs::exists(fs::symlink_status(destination, ec));
  // The new copy is renamed over the old file: every hook command keeps pointing
  // at a complete executable while it is replaced.
  common::copy_file_into_place(current, destination);
  if (existed) log().info("removed existing binary at {}", destination.string());
  log().info("copied to {}", destination.string());
}

// The configuration is checked first, and the executable is placed only after the choice of
// providers. A bad --providers value or a cancelled picker therefore leaves nothing changed.
InstallRun install(const std::optional<std::string>& providers_text) {
  InstallRun run;
  config::Config cfg = config::load_config();
  if (cfg.org.oid.empty() || cfg.org.url.empty()) {
    run.status = InstallRun::Status::NotLoggedIn;
    return run;
  }

  const auto& registry = providers::registry();
  for (const auto& f : registry) run.providers.push_back(f->discover());

  std::vector<std::string> chosen;
  if (providers_text) {
    chosen = parse_provider_ids(*providers_text, run.providers);
  } else {
    bool any = false;
    for (const auto& info : run.providers) any |= info.detected;
    if (!any) {
      run.status = InstallRun::Status::NothingDetected;
      return run;
    }
    auto picked = pick_providers(run.providers, "Select AI coding tools to install hooks for:", false);
    if (!picked) {
      run.status = InstallRun::Status::Cancelled;
      return run;
    }
    for (const auto& info : *picked) chosen.emplace_back(info.id);
  }

  place_executable(common::prepare_installed_executable_path());

  // Dereferencing is sound here: ids from the text were checked by parse_provider_ids, and picked
  // ids come from the registry itself.
  for (const auto& id : chosen) install_provider_hooks(*providers::find_factory(id), run.results);
  run.status = InstallRun::Status::Installed;
  return run;
}

UninstallRun uninstall_hooks() {
  UninstallRun run;
  for (const auto& f : providers::registry()) run.providers.push_back(f->detect());

  bool any_installed = false;
  for (const auto& info : run.providers) any_installed |= info.hooks_installed;
  // When no provider reports installed hooks, the command returns without showing the picker.
  if (!any_installed) {
    run.status = UninstallRun::Status::NothingInstalled;
    return run;
  }

  auto picked = pick_providers(run.providers, "Select AI coding tools to uninstall hooks from:", true);
  if (!picked) {
    run.status = UninstallRun::Status::Cancelled;
    return run;
  }
  for (const auto& info : *picked) detail::remove_provider_hooks(*providers::find_factory(info.id), run.results);
  run.status = UninstallRun::Status::Removed;
  return run;
}

}  // namespace stelvane::hooks::install
