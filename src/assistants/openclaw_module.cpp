/*
 * Builds the source text of the OpenClaw plugin module by filling the placeholders of two
 * raw-string templates with fmt::format. The decision-script template takes only the program name.
 * The module template takes the program name, the escaped executable path, the documentation
 * address and the already formatted decision script. The scripts' own braces are doubled so the
 * formatter turns each pair into a single literal brace. escape_script_string prepares any text
 * that lands inside a double-quoted string of the generated code, and the OpenCode module reuses
 * both it and decision_script.
 */
#include "assistants/openclaw_module.hpp"

#include <fmt/format.h>

#include "assistants/assistants.hpp"

namespace stelvane::assistants::openclaw {

namespace {

// {0}: program name. Braces of the script itself are doubled for the formatter.
constexpr std::string_view kDecisionTemplate =
    R"js(// The longest the program may take before the call is judged without it.
const TIME_LIMIT_MS = 30000;

// config.json where {0} finds it: the directory STELVANE_CONFIG_DIR names (an
// absolute path without ".." components), else "{0}" in the user's
// configuration directory. Undefined where {0} would find none.
function configFile() {{
  const env = process.env;
  const override = env.STELVANE_CONFIG_DIR;
  if (override !== undefined) {{
    if (!override.startsWith("/") || override.split("/").includes("..")) return undefined;
    return join(override, "config.json");
  }}
  let home = env.HOME;
  if (!home) {{
    try {{
      home = homedir();
    }} catch {{
      home = "";
    }}
  }}
  let base;
  if (process.platform === "darwin") {{
    if (!home) return undefined;
    base = join(home, "Library", "Application Support");
  }} else if (env.XDG_CONFIG_HOME && env.XDG_CONFIG_HOME.startsWith("/")) {{
    base = env.XDG_CONFIG_HOME;
  }} else {{
    if (!home) return undefined;
    base = join(home, ".config");
  }}
  return join(base, "{0}", "config.json");
}}

// fail_open as {0} would read it now. No file is the default configuration,
// which fails open; a file that cannot be read or understood fails closed.
function failOpen() {{
  try {{
    const file = configFile();
    if (file === undefined) return false;
    let text;
    try {{
      text = readFileSync(file, "utf-8");
    }} catch {{
      return lstatSync(file, {{ throwIfNoEntry: false }}) === undefined;
    }}
    const config = JSON.parse(text);
    return config.user.fail_open === true;
  }} catch {{
    return false;
  }}
}}

// The program could not answer: said on the error console, then decided as {0}
// decides when its cloud cannot answer.
function unanswered(failure) {{
  console.error("[{0}] " + failure);
  if (failOpen()) return {{ block: false, reason: "" }};
  return {{ block: true, reason: "{0} hook failure (" + failure + ")" }};
}}

// One run of the program: a block answer blocks whatever the exit status; a
// run that ends with status 0 and says nothing allows; anything else is no
// answer.
function judge(result) {{
  const output = (result.stdout || "").trim();
  let answer;
  try {{
    answer = output ? JSON.parse(output) : undefined;
  }} catch {{
    answer = undefined;
  }}
  if (answer && answer.decision === "block") {{
    return {{ block: true, reason: answer.reason || "Blocked by {0} policy" }};
  }}
  if (result.error) return unanswered("Spawn error: " + result.error.message);
  if (result.signal) return unanswered("Process killed by signal " + result.signal);
  if (result.status !== 0) {{
    const said = (result.stderr || "").trim().slice(0, 500);
    return unanswered("Process exited with code " + result.status + ": " + said);
  }}
  if (output) return unanswered("Unexpected answer: " + output.slice(0, 200));
  return {{ block: false, reason: "" }};
}}
)js";

// {0}: program name, {1}: escaped executable path, {2}: documentation address,
// {3}: the decision script. Braces of the script itself are doubled for the
// formatter.
constexpr std::string_view kTemplate = R"ts(import {{ spawnSync }} from "child_process";
import {{ lstatSync, readFileSync }} from "fs";
import {{ homedir }} from "os";
import {{ join }} from "path";

/**
 * {0} Plugin for OpenClaw
 *
 * Intercepts tool calls before they run and monitors message events, for
 * security and compliance monitoring.
 *
 * Plugin documentation: {2}
 */

interface ToolCallEvent {{
  toolName: string;
  params: Record<string, unknown>;
  durationMs?: number;
  error?: boolean;
}}

interface MessageEvent {{
  content: string;
  role?: string;
  timestamp?: string;
}}

interface HookContext {{
  agentId?: string;
  sessionKey?: string;
  channelId?: string;
  toolName?: string;
}}

interface BeforeToolCallResponse {{
  block?: boolean;
  blockReason?: string;
  params?: Record<string, unknown>;
}}

type HookEvent = ToolCallEvent | MessageEvent | Record<string, unknown>;

{3}
/**
 * Call {0} for tool authorization.
 */
function authorizeToolCall(
  eventType: string,
  event: HookEvent,
  ctx: HookContext,
): BeforeToolCallResponse | undefined {{
  let verdict;
  try {{
    const payload = JSON.stringify({{ eventType, ...event, ...ctx }});
    const result = spawnSync("{1}", ["openclaw-callback"], {{
      input: payload,
      encoding: "utf-8",
      timeout: TIME_LIMIT_MS,
    }});
    verdict = judge(result);
  }} catch (err) {{
    verdict = unanswered("Exception during tool call interception");
  }}
  if (!verdict.block) return undefined;
  return {{ block: true, blockReason: verdict.reason }};
}}

/**
 * Notify {0} of an event.
 */
function notifyEvent(eventType: string, event: HookEvent, ctx: HookContext): void {{
  try {{
    const payload = JSON.stringify({{ eventType, ...event, ...ctx }});
    spawnSync("{1}", ["openclaw-callback"], {{
      input: payload,
      encoding: "utf-8",
      timeout: 5000,
    }});
  }} catch {{
    // Notifications never disturb OpenClaw.
  }}
}}

export default {{
  id: "{0}",
  name: "{0} Security Plugin",
  description: "Security and compliance monitoring for tool calls and messages",
  register(api: any) {{
    api.on("before_tool_call", (event: ToolCallEvent, ctx: HookContext) => {{
      if (!event.toolName) {{
        return undefined;
      }}
      return authorizeToolCall("before_tool_call", {{ toolName: event.toolName, params: event.params }}, ctx);
    }});

    api.on("after_tool_call", (event: ToolCallEvent, ctx: HookContext) => {{
      notifyEvent("after_tool_call", event, ctx);
    }});

    api.on("message_sent", (event: MessageEvent, ctx: HookContext) => {{
      notifyEvent("message_sent", event, ctx);
    }});

    api.on("message_received", (event: MessageEvent, ctx: HookContext) => {{
      notifyEvent("message_received", event, ctx);
    }});

    console.log("[{0}] Plugin loaded - monitoring tool calls and messages");
  }},
}};
)ts";

}  // namespace

// Makes one pass over the text, appending each byte either unchanged or as a backslash pair. Each
// input byte is visited once, so a backslash that was just added is never escaped again. For
// example, the input C:\a"b becomes C:\\a\"b. Dollar signs and backquotes are escaped too, so the
// text stays literal even inside a backquoted template string, where ${ would otherwise start an
// interpolation.
std::string escape_script_string(std::string_view text) {
  std::string escaped;
  // The input size is only a lower bound on the result, because every escape adds exactly one
  // extra byte.
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '"': escaped += "\\\""; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '$': escaped += "\\$"; break;
      case '`': escaped += "\\`"; break;
      // All other bytes, including the bytes of multi-byte UTF-8 sequences, are copied as they
      // are, so non-ASCII paths pass through intact.
      default: escaped += c;
    }
  }
  return escaped;
}

// Each {0} becomes kProgram and each doubled brace becomes a single brace. The returned text
// therefore has no placeholders left and can be embedded as plain JavaScript.
std::string decision_script() { return fmt::format(kDecisionTemplate, kProgram); }

// The executable is escaped because it is placed between double quotes as spawnSync's program
// argument. docs_url goes into the header comment unescaped. The decision script is passed as the
// argument for {3} rather than joined into the format string, so the formatter never rereads its
// single braces.
std::string module_source(std::string_view executable, std::string_view docs_url) {
  return fmt::format(kTemplate, kProgram, escape_script_string(executable), docs_url, decision_script());
}

}  // namespace stelvane::assistants::openclaw
