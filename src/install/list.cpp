// list: what each assistant's configuration holds, in every layer: the user's
// (and, for Copilot, project files that older versions wrote) and the machine's
// managed layer.

#include <fmt/format.h>

#include "install/install.hpp"

namespace stelvane::install {

namespace {

std::string row_value(const assistants::HookEntry& hook) {
  return fmt::format("{} {} [{}]", hook.matcher, hook.command, assistants::layer_name(hook.layer));
}

}  // namespace

std::vector<ListSection> list() {
  std::vector<ListSection> sections;
  for (const auto& f : assistants::registry()) {
    ListSection section{f->discover(), {}};
    auto& rows = section.rows;

    // The managed layer is listed whether or not the user has the assistant: a
    // missing or unreadable managed file lists nothing.
    std::vector<assistants::HookEntry> managed;
    try {
      if (auto provider = f->create_system()) managed = provider->list_hooks();
    } catch (const std::exception&) {
      managed.clear();
    }

    if (!section.info.detected) {
      rows.emplace_back("Status", "not detected");
      if (section.info.install_hint) rows.emplace_back("Hint", *section.info.install_hint);
    } else {
      std::unique_ptr<assistants::Provider> provider;
      std::vector<assistants::HookEntry> hooks;
      bool failed = false;
      try {
        provider = f->create();
      } catch (const std::exception& e) {
        rows.emplace_back("Error", fmt::format("creating provider: {}", e.what()));
        failed = true;
      }
      if (!failed) {
        try {
          hooks = provider->list_hooks();
        } catch (const std::exception& e) {
          rows.emplace_back("Error", fmt::format("listing hooks: {}", e.what()));
          failed = true;
        }
      }
      if (!failed && hooks.empty() && managed.empty()) rows.emplace_back("Status", "no hooks installed");
      for (const auto& h : hooks) rows.emplace_back(h.hook_type, row_value(h));
    }
    for (const auto& h : managed) rows.emplace_back(h.hook_type, row_value(h));
    sections.push_back(std::move(section));
  }
  return sections;
}

}  // namespace stelvane::install
