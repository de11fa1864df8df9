/*
 * Builds the JavaScript of the OpenCode plugin from one template, filled with the program name,
 * the executable path escaped by openclaw::escape_script_string, and the decision script shared
 * with the OpenClaw module. In the generated plugin, the before-hook runs the program with
 * TIME_LIMIT_MS, passes the result to judge, and throws the verdict's reason to stop a blocked
 * call. Finished tool calls and session.idle events go through notify, which uses a 5000 ms limit,
 * ignores the answer and swallows any error.
 */
#include "assistants/opencode_module.hpp"

#include <fmt/format.h>

#include "assistants/assistants.hpp"
#include "assistants/openclaw_module.hpp"

namespace stelvane::assistants::opencode {

namespace {

// {0}: program name, {1}: executable path escaped for a double-quoted string,
// {2}: the decision script. Braces of the script itself are doubled for the
// formatter.
constexpr std::string_view kTemplate = R"js(// {0} plugin for OpenCode
//
// Asks {0} about every tool call before it runs and stops the calls that the
// team's policy denies; finished tool calls and idle sessions are reported.
import {{ spawnSync }} from "child_process";
import {{ lstatSync, readFileSync }} from "fs";
import {{ homedir }} from "os";
import {{ join }} from "path";

const EXECUTABLE = "{1}";

{2}
function callProgram(payload, timeout) {{
  return spawnSync(EXECUTABLE, ["opencode-callback"], {{
    input: JSON.stringify(payload),
    encoding: "utf-8",
    timeout,
  }});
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
      let verdict;
      try {{
        verdict = judge(callProgram(payload, TIME_LIMIT_MS));
      }} catch (err) {{
        verdict = unanswered("Exception during tool call interception");
      }}
      if (verdict.block) {{
        throw new Error(verdict.reason);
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

// The path is escaped because it becomes the double-quoted EXECUTABLE constant. The decision
// script is inserted as a format argument so its braces reach the output unchanged.
std::string module_source(std::string_view executable) {
  return fmt::format(kTemplate, kProgram, openclaw::escape_script_string(executable), openclaw::decision_script());
}

}  // namespace stelvane::assistants::opencode
