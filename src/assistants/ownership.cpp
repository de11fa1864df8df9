// The one test of "is this hook ours?": detection (hooks_installed), listing and
// removal all ask these, so what is reported as installed is what uninstall
// removes.

#include <optional>
#include <string>

#include "assistants/assistants.hpp"
#include "assistants/registry.hpp"
#include "common/shell_words.hpp"

namespace stelvane::assistants {

bool is_own_command(std::string_view command) {
  if (auto word = common::shell_words::first_word(command); word && word->ends_with(kProgram)) return true;
  const std::string_view word = common::shell_words::first_raw_word(command);
  return !word.empty() && word.ends_with(kProgram);
}

bool is_own_program(std::string_view program) { return program.ends_with(kProgram) || is_own_command(program); }

bool is_own_hook(const HookEntry& entry) { return entry.own; }

}  // namespace stelvane::assistants
