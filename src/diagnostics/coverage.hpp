#pragma once
// doctor's coverage checks, per assistant and layer (see coverage.cpp).

#include <optional>
#include <vector>

#include "diagnostics/doctor.hpp"

namespace stelvane::diagnostics {

// Appends, for each assistant: "assistant.<id>.system" where the managed layer
// holds hooks of the program (and whether the executable they name is there and
// root-owned), and when something is wrong
// "assistant.<id>.switched_off", "assistant.<id>.fail_closed" (compared with
// `fail_open` when known), "assistant.codex.trust" and
// "assistant.gemini-cli.folder_trust". Never throws.
void check_coverage(std::vector<Finding>& out, const std::optional<bool>& fail_open);

}  // namespace stelvane::diagnostics
