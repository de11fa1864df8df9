// list: what each assistant's configuration holds.

#include <fmt/format.h>

#include "hooks/install.hpp"

namespace stelvane::hooks::install {

// One section per registry entry, in registry order. Failures to create a provider or to list its
// hooks become "Error" rows rather than escaping the command.
std::vector<ListSection> list() {
  std::vector<ListSection> sections;
  for (const auto& f : providers::registry()) {
    ListSection section{f->discover(), {}};
    auto& rows = section.rows;
    if (!section.info.detected) {
      rows.emplace_back("Status", "not detected");
      if (section.info.install_hint) rows.emplace_back("Hint", *section.info.install_hint);
    } else {
      std::unique_ptr<providers::Provider> provider;
      std::vector<providers::HookEntry> hooks;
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
      // "no hooks installed" appears only when listing succeeded, so an error row is never
      // followed by this status.
      if (!failed && hooks.empty()) rows.emplace_back("Status", "no hooks installed");
      // The value is the matcher and the command joined by one space, so an empty matcher leaves a
      // leading space.
      for (const auto& h : hooks) rows.emplace_back(h.hook_type, h.matcher + " " + h.command);
    }
    sections.push_back(std::move(section));
  }
  return sections;
}

}  // namespace stelvane::hooks::install
