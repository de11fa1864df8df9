#pragma once
// The plugin module that the OpenCode provider generates.

#include <string>
#include <string_view>

namespace stelvane::assistants::opencode {

// The module's source (JavaScript, loaded by OpenCode from its "plugin" list).
// Before every tool call it runs `executable` with "opencode-callback" and the
// event as JSON on standard input ({"eventType": "tool.execute.before",
// "toolName", "params", "sessionID", "callID", "cwd"}); an answer
// {"decision":"block","reason":…} stops the call by throwing with the reason; a
// program that cannot answer stops it unless fail_open is on (see
// openclaw::decision_script). Finished tool calls and idle sessions are reported
// the same way, with the answer ignored.
std::string module_source(std::string_view executable);

}  // namespace stelvane::assistants::opencode
