// doctor's coverage checks: per assistant and layer, whether the program's hooks
// are there and name a root-owned executable (managed layer), whether the user's
// or the current project's settings switch hooks off, whether the fail-closed
// switches follow fail_open, and whether the assistant's own trust settings let
// the hooks run (Codex's trust of the user-level hook, Gemini CLI's folder trust).

#include "diagnostics/coverage.hpp"

#include <system_error>

#include <fmt/format.h>

#include "assistants/registry.hpp"
#include "common/paths.hpp"

namespace stelvane::diagnostics {

namespace {

namespace fs = std::filesystem;

constexpr const char* kManagedInstall = "sudo stelvane install --system";

Finding finding(std::string id, Status status, std::string summary, std::string fix = {}) {
  return Finding{std::move(id), status, std::move(summary), std::move(fix), std::nullopt};
}

}  // namespace

void check_coverage(std::vector<Finding>& out, const std::optional<bool>& fail_open) {
  for (const auto& factory : assistants::registry()) {
    const std::string id(factory->id());
    const std::string name(factory->display_name());
    const assistants::ProviderInfo info = factory->discover();

    // The managed layer.
    std::vector<assistants::HookEntry> managed;
    std::unique_ptr<assistants::Provider> system;
    try {
      system = factory->create_system();
      if (system) {
        for (auto& entry : system->list_hooks())
          if (assistants::is_own_hook(entry)) managed.push_back(std::move(entry));
      }
    } catch (const std::exception&) {
      managed.clear();
    }
    const std::string system_id = "assistant." + id + ".system";
    // Reported only where a managed install put hooks: most machines have none.
    if (!managed.empty()) {
      std::string broken;
      for (const auto& entry : managed) {
        // A plugin entry (OpenCode) names its module, which runs the managed executable.
        const fs::path program = entry.command.starts_with("[") ? common::system_executable_path()
                                                                : fs::path(command_program(entry.command));
        std::error_code ec;
        if (!fs::exists(program, ec)) {
          broken = entry.hook_type + " runs " + program.string() + ", which does not exist";
        } else if (!common::root_owned(program)) {
          broken = entry.hook_type + " runs " + program.string() + ", which root does not own";
        }
        if (!broken.empty()) break;
      }
      if (broken.empty()) {
        out.push_back(finding(system_id, Status::Ok, fmt::format("{}: {} managed hook(s)", name, managed.size())));
      } else {
        out.push_back(finding(system_id, Status::Fail, name + " (managed): " + broken, kManagedInstall));
      }
    }

    // The user's layer: hooks that the settings switch off, out of step with
    // fail_open, or (Codex) not yet trusted.
    std::vector<assistants::HookEntry> user;
    if (info.detected) {
      try {
        for (auto& entry : factory->create()->list_hooks())
          if (assistants::is_own_hook(entry)) user.push_back(std::move(entry));
      } catch (const std::exception&) {
        user.clear();
      }
    }
    if (!user.empty()) {
      if (auto where = factory->hooks_switched_off()) {
        out.push_back(finding("assistant." + id + ".switched_off", managed.empty() ? Status::Fail : Status::Warn,
                              fmt::format("{}: {} switches the user's hooks off{}", name, where->string(),
                                          managed.empty() ? "" : " (the managed hooks still run)"),
                              fmt::format("remove that setting from {}, or: {}", where->string(), kManagedInstall)));
      }
    }
    if (fail_open) {
      std::vector<assistants::HookEntry> all = user;
      all.insert(all.end(), managed.begin(), managed.end());
      std::string out_of_step;
      for (const auto& entry : all) {
        if (entry.fail_closed && *entry.fail_closed == *fail_open) {
          out_of_step = fmt::format("{} ({})", entry.hook_type, assistants::layer_name(entry.layer));
          break;
        }
      }
      if (!out_of_step.empty()) {
        out.push_back(finding(
            "assistant." + id + ".fail_closed", Status::Warn,
            fmt::format("{}: the hook {} {} when it cannot run, but fail_open is {}", name, out_of_step,
                        *fail_open ? "blocks the call" : "lets the call through", *fail_open ? "true" : "false"),
            fmt::format("stelvane configure --fail-open {} (as root also for the managed layer)",
                        *fail_open ? "true" : "false")));
      }
    }
    if (auto gap = factory->trust_gap(info, user, managed)) {
      // A gap of the user's layer alone fails unless managed hooks run instead.
      out.push_back(finding("assistant." + id + "." + gap->check,
                            gap->user_layer_only && managed.empty() ? Status::Fail : Status::Warn, gap->summary,
                            gap->user_layer_only ? gap->fix + ", or: " + kManagedInstall : gap->fix));
    }
  }
}

}  // namespace stelvane::diagnostics
