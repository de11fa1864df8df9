/*
 * Builds the source text of an OpenCode plugin by filling a JavaScript template with the program
 * name and the executable path. The generated plugin runs that executable synchronously with the
 * argument "opencode-callback" and passes a JSON payload on standard input. Before a tool runs, it
 * waits up to 30 seconds and throws the reason of a "block" answer, which stops the call. A spawn
 * failure, an exception, a non-JSON answer or a non-zero exit without a block answer is only
 * logged, so the call still runs. Finished tool calls and idle sessions are reported with a 5
 * second limit, and any failure there is swallowed.
 */
#include "providers/opencode_module.hpp"

#include <fmt/format.h>

#include "providers/assistants.hpp"
#include "providers/openclaw_module.hpp"

namespace stelvane::providers::opencode {

namespace {

// {0}: program name, {1}: executable path escaped for a double-quoted string.
// Braces of the script itself are doubled for the formatter.
constexpr std::string_view kTemplate = R"js(// {0} plugin for OpenCode
//
// Asks {0} about every tool call before it runs and stops the calls that the
// team's policy denies; finished tool calls and idle sessions are reported.
import {{ spawnSync }} from "child_process";

const EXECUTABLE = "{1}";

function callProgram(payload, timeout) {{
  return spawnSync(EXECUTABLE, ["opencode-callback"], {{
    input: JSON.stringify(payload),
    encoding: "utf-8",
    timeout,
  }});
}}

// The reason of a block answer, or undefined when the call may go ahead.
function blockReason(result) {{
  const output = (result.stdout || "").trim();
  if (!output) return undefined;
  try {{
    const answer = JSON.parse(output);
    if (answer && answer.decision === "block") return answer.reason || "Blocked by {0} policy";
  }} catch {{
    // An answer that is not JSON allows the call.
  }}
  return undefined;
}}

function notify(payload) {{
  try {{
    callProgram(payload, 5000);
  }} catch {{
    // Reports never disturb OpenCode.
  }}
}}

export const StelvanePlugin = async ({{ directory }}) => {{
  return {{
    "tool.execute.before": async (input, output) => {{
      const payload = {{
        eventType: "tool.execute.before",
        toolName: input.tool,
        params: output.args,
        sessionID: input.sessionID,
        callID: input.callID,
        cwd: directory,
      }};
      let result;
      try {{
        result = callProgram(payload, 30000);
      }} catch (err) {{
        console.error("[{0}] Exception during tool call interception");
        return;
      }}
      if (result.error) {{
        console.error("[{0}] Spawn error: " + result.error.message);
        return;
      }}
      const reason = blockReason(result);
      if (reason !== undefined) {{
        throw new Error(reason);
      }}
      if (result.status !== 0) {{
        console.error("[{0}] Process exited with code " + result.status + ": " + result.stderr);
      }}
    }},

    "tool.execute.after": async (input) => {{
      notify({{
        eventType: "tool.execute.after",
        toolName: input.tool,
        params: input.args,
        sessionID: input.sessionID,
        callID: input.callID,
        cwd: directory,
      }});
    }},

    event: async ({{ event }}) => {{
      if (event && event.type === "session.idle") {{
        notify({{
          hook_event_name: "session.idle",
          sessionID: event.properties ? event.properties.sessionID : undefined,
          cwd: directory,
        }});
      }}
    }},
  }};
}};
)js";

}  // namespace

// Returns the plugin text with every {0} replaced by kProgram and {1} by the escaped executable
// path. The doubled braces of the template come out as single braces in the script.
std::string module_source(std::string_view executable) {
  // The path is escaped before it is inserted, so a quote or backslash in it does not end the
  // `EXECUTABLE` string literal early.
  return fmt::format(kTemplate, kProgram, openclaw::escape_script_string(executable));
}

}  // namespace stelvane::providers::opencode
