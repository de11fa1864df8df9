// install and uninstall-hooks: choosing the providers, placing the executable and
// installing or removing each provider's hooks.

#include "install/install.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/atomic_file.hpp"
#include "common/paths.hpp"
#include "common/term.hpp"
#include "common/text.hpp"
#include "config/loader.hpp"
#include "install/shared.hpp"
#include "logging/log.hpp"
#include "tui/components/multiselect.hpp"

namespace stelvane::install {

namespace fs = std::filesystem;
using assistants::ProviderFactory;
using assistants::ProviderInfo;
using common::Style;

namespace detail {

// Every message of installation management, including those of `uninstall_all.cpp` through
// `shared.hpp`, goes to this one named logger, so filtering it covers install, uninstall-hooks and
// uninstall everything.
spdlog::logger& log() { return logging::get("stelvane::hooks::install"); }

std::string ascii_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

Error as_error(const std::exception& e) {
  // An Error keeps its own message chain; any other std::exception becomes a single-message Error
  // carrying its what() text.
  if (const auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(e.what());
}

void remove_provider_hooks(const ProviderFactory& factory, std::vector<InstallResult>& results) {
  std::unique_ptr<assistants::Provider> provider;
  try {
    provider = factory.create();
  } catch (const std::exception& e) {
    // A provider that cannot be built adds no result at all, which lets callers detect the failure
    // by an unchanged results size.
    log().warn("Failed to create provider {}: {}", factory.id(), as_error(e).chain());
    return;
  }
  // A failing hook type is recorded in its result and the loop goes on, so each hook type yields
  // exactly one result whether or not its removal worked.
  for (std::string_view type : factory.hook_types()) {
    InstallResult r{std::string(factory.display_name()), std::string(type), std::nullopt, std::nullopt};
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

enum class Target { User, System };

// The provider object of one layer; nullptr (with a skipped result) for an
// assistant without a managed layer.
std::unique_ptr<assistants::Provider> create_for(const ProviderFactory& factory, Target target) {
  return target == Target::System ? factory.create_system() : factory.create();
}

std::string no_managed_layer(const ProviderFactory& factory) {
  return fmt::format("{} has no managed layer; install it per user", factory.display_name());
}

// Installs every hook type of one assistant in one layer; whether all went in.
bool install_provider_hooks(const ProviderFactory& factory, Target target, bool fail_closed,
                            std::vector<InstallResult>& results) {
  std::unique_ptr<assistants::Provider> provider;
  try {
    provider = create_for(factory, target);
  } catch (const std::exception& e) {
    // "*" marks a result that stands for the whole provider rather than one hook type.
    results.push_back({std::string(factory.display_name()), "*", as_error(e), std::nullopt});
    return false;
  }
  if (!provider) {
    // A null provider from create_system means the assistant has no managed layer: the result is
    // skipped rather than failed, but the function still reports that not everything went in.
    results.push_back({std::string(factory.display_name()), "*", std::nullopt, no_managed_layer(factory)});
    return false;
  }
  // Set before any install_hook call so every hook written in this loop carries the same
  // fail-closed setting.
  provider->set_fail_closed(fail_closed);
  bool all = true;
  for (std::string_view type : factory.hook_types()) {
    InstallResult r{std::string(factory.display_name()), std::string(type), std::nullopt, std::nullopt};
    try {
      provider->install_hook(type);
    } catch (const std::exception& e) {
      r.error = as_error(e);
      all = false;
    }
    results.push_back(std::move(r));
  }
  return all;
}

// Creates the directory of the managed executable when missing.
void create_executable_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(fmt::format("Unable to create {}", dir.string()), {ec.message()});
}

void require_root(std::string_view what) {
  // Checks the effective uid, so a run under sudo passes even though the real uid is not root.
  if (::geteuid() != 0) {
    throw Error(
        fmt::format("Unable to {} the managed hooks: only root can write the assistants' managed "
                    "configuration (run it with sudo)",
                    what));
  }
}

// Whether the provider lists a hook of the program (an unreadable configuration
// counts as none).
bool has_own_hooks(assistants::Provider& provider) {
  try {
    // Only entries that is_own_hook accepts count; any exception from reading the configuration
    // falls through to false, so such a provider is treated as holding none of the program's
    // hooks.
    for (const auto& entry : provider.list_hooks()) {
      if (assistants::is_own_hook(entry)) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

std::optional<std::vector<ProviderInfo>> pick_providers(const std::vector<ProviderInfo>& infos, const char* title,
                                                        bool install_state) {
  tui::MultiSelect<ProviderInfo> ms;
  ms.title = title;
  ms.hint = kPickerHint;
  ms.at_least_one = true;
  for (const auto& info : infos) {
    // With install_state the preselection follows the installed hooks (uninstall), otherwise
    // detection (install).
    bool on = install_state ? info.hooks_installed : info.detected;
    ms.items.push_back({assistants::status_label(info, install_state), info, on, on});
  }
  return tui::multi_select(ms);
}

}  // namespace

std::string format_result(const InstallResult& result, bool color) {
  // Both columns are padded to 20 characters but never truncated, so a name of 25 characters
  // pushes the rest of the line to the right.
  std::string line = fmt::format("{:<20} {:<20} ", result.name, result.hook_type);
  // Skipped is checked first because a skipped result also has no error and would otherwise print
  // as SUCCESS.
  if (result.skipped) return line + common::styled("[SKIPPED]", Style::Yellow, color) + " " + *result.skipped;
  if (!result.error) return line + common::styled("[SUCCESS]", Style::Green, color);
  return line + common::styled("[FAILURE]", Style::Red, color) + " " + result.error->message();
}

std::vector<std::string> parse_provider_ids(std::string_view providers, const std::vector<ProviderInfo>& discovered) {
  std::string_view text = common::trim(providers);
  std::vector<std::string> ids;
  // The whole trimmed text must be "all"; "all,x" falls through to the list parsing and fails on
  // the unknown id "all".
  if (detail::ascii_lower(text) == "all") {
    for (const auto& info : discovered)
      if (info.detected) ids.emplace_back(info.id);
    if (ids.empty()) throw Error("No supported AI coding tools detected");
    return ids;
  }
  std::size_t start = 0;
  for (;;) {
    // Splits on commas and trims each piece, dropping empty ones: "a, ,b," yields "a" and "b",
    // while ", ," yields nothing and throws below.
    std::size_t comma = text.find(',', start);
    std::string_view piece =
        common::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) ids.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (ids.empty()) throw Error("No provider IDs specified");
  // Ids are checked only after splitting, so the first unknown id in order throws; duplicates are
  // kept, so "a,a" gives two entries.
  for (const auto& id : ids)
    if (assistants::find_factory(id) == nullptr) throw Error("Unknown provider ID: " + id);
  return ids;
}

void place_executable(const fs::path& destination) {
  log().info("Install location {}", destination.string());
  const fs::path current = common::current_executable();
  if (current == destination) {
    log().info("already installed at {}", destination.string());
    return;
  }
  std::error_code ec;
  // Looked up before the copy, only to tell the log whether an old file was replaced; a stat
  // failure counts as absent.
  bool existed = fs::exists(fs::symlink_status(destination, ec));
  // The new copy is renamed over the old file: every hook command keeps pointing
  // at a complete executable while it is replaced.
  common::copy_file_into_place(current, destination);
  if (existed) log().info("removed existing binary at {}", destination.string());
  log().info("copied to {}", destination.string());
}

InstallRun install(const std::optional<std::string>& providers_text, const config::LoadedConfig& loaded) {
  InstallRun run;
  const config::Config& cfg = loaded.get();
  // Checked before discovery, the picker or placing, so a missing organisation id or URL leaves
  // the disk untouched.
  if (cfg.org.oid.empty() || cfg.org.url.empty()) {
    run.status = InstallRun::Status::NotLoggedIn;
    return run;
  }

  const auto& registry = assistants::registry();
  for (const auto& f : registry) run.providers.push_back(f->discover());

  std::vector<std::string> chosen;
  if (providers_text) {
    chosen = parse_provider_ids(*providers_text, run.providers);
  } else {
    bool any = false;
    // The picker is offered only when at least one assistant is detected; an explicit providers
    // value skips this check.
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

  // Placed after the choice, so a cancelled picker changes nothing, and before the hooks, so their
  // commands name a file that already exists.
  place_executable(common::prepare_installed_executable_path());

  const bool fail_closed = !cfg.user.fail_open;
  for (const auto& id : chosen) {
    // The id is known to exist: parse_provider_ids rejects unknown ids and picked ids come from
    // the registry's own records.
    const bool done = install_provider_hooks(*assistants::find_factory(id), Target::User, fail_closed, run.results);
    if (done && assistants::find_factory(id)->row().hooks_need_trust) run.codex_needs_trust = true;
  }
  run.status = InstallRun::Status::Installed;
  return run;
}

InstallRun install_system(const std::optional<std::string>& providers_text, const config::LoadedConfig& loaded) {
  // Checked before anything is discovered or written.
  require_root("install");
  InstallRun run;
  const auto& registry = assistants::registry();
  for (const auto& f : registry) run.providers.push_back(f->discover());
  std::vector<std::string> chosen;
  // Here "all" means every registered assistant, detected or not, so it bypasses
  // parse_provider_ids, whose "all" keeps only detected ones.
  if (providers_text && detail::ascii_lower(common::trim(*providers_text)) != "all") {
    chosen = parse_provider_ids(*providers_text, run.providers);
  } else {
    // Every assistant: the managed layer covers users who install one later.
    for (const auto& f : registry) chosen.emplace_back(f->id());
  }

  // The package's executable is root-owned already; otherwise the running one is
  // copied to where a managed hook can name it.
  const fs::path executable = common::system_executable_path();
  if (executable.parent_path() != "/usr/bin") {
    create_executable_dir(executable.parent_path());
    place_executable(executable);
    // Mode 0755 lets the assistants of users other than root run the root-owned copy.
    if (::chmod(executable.c_str(), 0755) != 0) {
      throw Error::from_errno(fmt::format("Unable to make {} executable", executable.string()), errno);
    }
  }
  run.system_executable = executable;

  // The managed hooks follow the fail_open switch of the configuration in force
  // for root (the administrator's locked one when there is one).
  bool fail_closed = false;
  // A configuration that cannot be read leaves fail_closed false, so the managed hooks then fail
  // open.
  try {
    fail_closed = !loaded.get().user.fail_open;
  } catch (const std::exception& e) {
    log().warn("Unable to read the configuration for the fail-closed choice: {}", as_error(e).chain());
  }
  for (const auto& id : chosen)
    install_provider_hooks(*assistants::find_factory(id), Target::System, fail_closed, run.results);
  run.status = InstallRun::Status::Installed;
  return run;
}

UninstallRun uninstall_system_hooks() {
  require_root("remove");
  UninstallRun run;
  for (const auto& f : assistants::registry()) {
    ProviderInfo info = f->discover();
    std::unique_ptr<assistants::Provider> provider;
    try {
      // create_system may return null for an assistant without a managed layer, and a throw is
      // only logged; both cases leave provider null.
      provider = f->create_system();
    } catch (const std::exception& e) {
      log().warn("Failed to create the managed provider {}: {}", f->id(), as_error(e).chain());
    }
    // Replaces the discovered value with what the managed layer holds, so the report reflects the
    // system layer rather than the user's.
    info.hooks_installed = provider && has_own_hooks(*provider);
    run.providers.push_back(info);
    if (!info.hooks_installed) continue;
    for (std::string_view type : f->hook_types()) {
      InstallResult r{std::string(f->display_name()), std::string(type), std::nullopt, std::nullopt};
      try {
        provider->uninstall_hook(type);
      } catch (const std::exception& e) {
        r.error = as_error(e);
      }
      run.results.push_back(std::move(r));
    }
  }
  // NothingInstalled only when no managed layer held the program's hooks.
  run.status = run.results.empty() ? UninstallRun::Status::NothingInstalled : UninstallRun::Status::Removed;
  return run;
}

std::vector<InstallResult> refresh_fail_closed(bool fail_closed) {
  std::vector<InstallResult> results;
  std::vector<Target> targets = {Target::User};
  // The managed layers are touched only by root, matching the root check of the managed install.
  if (::geteuid() == 0) targets.push_back(Target::System);
  for (const auto& f : assistants::registry()) {
    for (Target target : targets) {
      // The user layer is skipped for an undetected assistant, while a managed layer is still
      // examined.
      if (target == Target::User && !f->discover().detected) continue;
      std::unique_ptr<assistants::Provider> provider;
      try {
        provider = create_for(*f, target);
      } catch (const std::exception&) {
        continue;
      }
      // Only layers that already hold the program's hooks and support the switch are rewritten;
      // the others produce no result.
      if (!provider || !provider->supports_fail_closed() || !has_own_hooks(*provider)) continue;
      provider->set_fail_closed(fail_closed);
      InstallResult r{fmt::format("{} ({})", f->display_name(), target == Target::System ? "system" : "user"), "*",
                      std::nullopt, std::nullopt};
      try {
        // Every hook type is reinstalled with the new setting; the first failure stops the loop
        // and yields one failed result for the whole assistant and layer.
        for (std::string_view type : f->hook_types()) provider->install_hook(type);
      } catch (const std::exception& e) {
        r.error = as_error(e);
      }
      results.push_back(std::move(r));
    }
  }
  return results;
}

UninstallRun uninstall_hooks() {
  UninstallRun run;
  // detect fills hooks_installed, which both the early exit and the picker's preselection read.
  for (const auto& f : assistants::registry()) run.providers.push_back(f->detect());

  bool any_installed = false;
  for (const auto& info : run.providers) any_installed |= info.hooks_installed;
  if (!any_installed) {
    run.status = UninstallRun::Status::NothingInstalled;
    return run;
  }

  auto picked = pick_providers(run.providers, "Select AI coding tools to uninstall hooks from:", true);
  if (!picked) {
    run.status = UninstallRun::Status::Cancelled;
    return run;
  }
  // Ids come from the registry's own records, so each lookup finds its factory.
  for (const auto& info : *picked) detail::remove_provider_hooks(*assistants::find_factory(info.id), run.results);
  run.status = UninstallRun::Status::Removed;
  return run;
}

}  // namespace stelvane::install
