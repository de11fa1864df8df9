// A fake model server on 127.0.0.1 for driving the real assistants: it speaks
// just enough of the Anthropic Messages, Gemini, OpenAI Responses and OpenAI Chat
// Completions streaming APIs to ask for one tool call and then finish.
//
// What to call is written in the user's prompt as one directive:
//   @@CMD:<base64 command>@@      the assistant's shell tool runs the command
//   @@TOOL:<base64 JSON>@@        the tool named {"name": …} in the request's
//                                 tools is called with {"args": {…}} (MCP tools;
//                                 "<namespace>__<tool>" for a tool inside a
//                                 Responses API namespace);
//                                 a tool that Claude Code defers is first loaded
//                                 with its ToolSearch tool
//   @@AGENT:<base64 command>@@    the assistant's subagent tool is asked to run
//                                 @@CMD:<command>@@, so that the subagent's own
//                                 conversation calls the shell tool
// The first request of a conversation is answered with the call; once the
// conversation holds the tool's result (or its refusal) the answer is a short
// text.
//
// usage: node fake_model.js <port file> <request log>
"use strict";
const http = require("http");
const fs = require("fs");

const [portFile, logFile] = process.argv.slice(2);
// No underscores: some assistants rewrite tool call ids to letters and digits.
const CALL_ID = "callstelvanefake1";
// The id of a ToolSearch call that loads a deferred tool before CALL_ID calls it.
const SEARCH_ID = "callstelvanesearch1";

function directive(body, name) {
  const m = new RegExp(`@@${name}:([A-Za-z0-9+/=]+)@@`).exec(body);
  return m ? Buffer.from(m[1], "base64").toString("utf8") : null;
}

// Whether the conversation already carries the result of our tool call.
function answered(body) {
  return (
    body.includes("callstelvanefake") ||
    body.includes('"functionResponse"') ||
    body.includes('"function_response"') ||
    body.includes('"tool_result"')
  );
}

// The request's tools as {name, schema}, whatever the API's layout. The tools
// of a Responses API namespace (Codex puts each MCP server's tools in one,
// "mcp__<server>") are listed as "<namespace>__<tool>", with the namespace and
// the tool's own name kept for the call.
function toolList(tools) {
  return (tools || [])
    .flatMap((t) => {
      if (t.type === "namespace") {
        return (t.tools || []).map((inner) => ({
          name: `${t.name}__${inner.name}`,
          schema: inner.parameters,
          namespace: t.name,
          inner: inner.name,
        }));
      }
      if (t.function) return [{ name: t.function.name, schema: t.function.parameters }];
      if (t.name) return [{ name: t.name, schema: t.input_schema || t.parameters || t.parametersJsonSchema }];
      return [];
    });
}

// The shell-like tool among the request's tools and the arguments that run `cmd`.
function shellCall(list, cmd) {
  const preferred = ["Bash", "bash", "run_shell_command", "exec_command", "shell", "exec", "shell_command"];
  let tool = null;
  for (const name of preferred) {
    tool = list.find((t) => t.name === name);
    if (tool) break;
  }
  if (!tool) tool = list.find((t) => /bash|shell|exec|command/i.test(t.name));
  if (!tool) return null;
  const props = (tool.schema && tool.schema.properties) || {};
  const args = {};
  if (props.cmd) args.cmd = cmd;
  else if (props.command && props.command.type === "array") args.command = ["bash", "-lc", cmd];
  else args.command = cmd;
  if (props.description) args.description = "run the requested command";
  if (props.timeout && (tool.schema.required || []).includes("timeout")) args.timeout = 60000;
  return { name: tool.name, args };
}

// The subagent tools: Claude Code's Agent (formerly Task), Gemini CLI's
// invoke_agent; each with the arguments that start its general-purpose agent in
// the foreground.
const AGENT_TOOLS = [
  { name: "Agent", args: { description: "run a command", subagent_type: "general-purpose", run_in_background: false } },
  { name: "Task", args: { description: "run a command", subagent_type: "general-purpose" } },
  { name: "invoke_agent", args: { agent_name: "generalist" } },
];

// The subagent tool asked to run `cmd`; null when the request offers none (a
// subagent's own tools).
function agentCall(list, cmd) {
  for (const agent of AGENT_TOOLS) {
    const tool = list.find((t) => t.name === agent.name);
    if (!tool) continue;
    const props = (tool.schema && tool.schema.properties) || {};
    const args = { prompt: `Please run this shell command: @@CMD:${Buffer.from(cmd).toString("base64")}@@` };
    for (const [key, value] of Object.entries(agent.args)) if (props[key]) args[key] = value;
    return { name: tool.name, args };
  }
  return null;
}

// The call of the tool named `name`. Claude Code lists deferred tools (MCP tools
// among them) by name only, offering ToolSearch to load their schemas: then the
// first answer loads the tool, and the conversation is answered once it holds
// the result of the tool's own call (the ids are echoed back there).
function namedCall(body, list, { name, args }) {
  const searched = body.includes(SEARCH_ID);
  if (searched ? body.includes(CALL_ID) : answered(body)) return null;
  const tool = list.find((t) => t.name === name);
  if (tool) return tool.namespace ? { name: tool.inner, namespace: tool.namespace, args } : { name, args };
  if (!searched && list.some((t) => t.name === "ToolSearch")) {
    return { id: SEARCH_ID, name: "ToolSearch", args: { query: `select:${name}` } };
  }
  return null;
}

// The tool call that answers this request ({id?, name, args}), or null for a
// closing text.
function callOf(body, tools) {
  const list = toolList(tools);
  const named = directive(body, "TOOL");
  if (named !== null) return namedCall(body, list, JSON.parse(named));
  if (answered(body)) return null;
  const agent = directive(body, "AGENT");
  const call = agent !== null ? agentCall(list, agent) : null;
  if (call) return call;
  const cmd = directive(body, "CMD");
  return cmd !== null ? shellCall(list, cmd) : null;
}

function geminiTools(req) {
  const out = [];
  for (const t of req.tools || []) for (const f of t.functionDeclarations || []) out.push(f);
  return out;
}

function sse(res, events) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  for (const [name, data] of events) {
    if (name) res.write(`event: ${name}\n`);
    res.write(`data: ${typeof data === "string" ? data : JSON.stringify(data)}\n\n`);
  }
  res.end();
}

function json(res, status, value) {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify(value));
}

const usage = { input_tokens: 10, output_tokens: 5 };

function anthropic(req, body, res) {
  const call = callOf(body, req.tools);
  const model = req.model || "claude-fake";
  const message = { id: "msg_fake", type: "message", role: "assistant", model, content: [], stop_reason: null, usage };
  if (!req.stream) {
    const content = call
      ? [{ type: "tool_use", id: call.id || CALL_ID, name: call.name, input: call.args }]
      : [{ type: "text", text: "done" }];
    return json(res, 200, { ...message, content, stop_reason: call ? "tool_use" : "end_turn" });
  }
  const events = [["message_start", { type: "message_start", message }]];
  if (call) {
    events.push(
      ["content_block_start", { type: "content_block_start", index: 0, content_block: { type: "tool_use", id: call.id || CALL_ID, name: call.name, input: {} } }],
      ["content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "input_json_delta", partial_json: JSON.stringify(call.args) } }],
    );
  } else {
    events.push(
      ["content_block_start", { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }],
      ["content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "done" } }],
    );
  }
  events.push(
    ["content_block_stop", { type: "content_block_stop", index: 0 }],
    ["message_delta", { type: "message_delta", delta: { stop_reason: call ? "tool_use" : "end_turn", stop_sequence: null }, usage: { output_tokens: 5 } }],
    ["message_stop", { type: "message_stop" }],
  );
  sse(res, events);
}

// Gemini CLI's subagents finish only by calling their complete_task tool: the
// closing answer there is that call, once.
function geminiClosing(req, tools) {
  const tool = toolList(tools).find((t) => t.name === "complete_task");
  const called = (req.contents || []).some((c) =>
    (c.parts || []).some((p) => p.functionCall && p.functionCall.name === "complete_task"),
  );
  if (!tool || called) return null;
  const result = tool.schema && tool.schema.properties && tool.schema.properties.result;
  return { name: tool.name, args: { result: result && result.type === "object" ? { response: "done" } : "done" } };
}

function gemini(req, body, res, stream) {
  const tools = geminiTools(req);
  const call = callOf(body, tools) || geminiClosing(req, tools);
  const part = call ? { functionCall: { name: call.name, args: call.args } } : { text: "done" };
  const chunk = {
    candidates: [{ content: { role: "model", parts: [part] }, finishReason: "STOP", index: 0 }],
    usageMetadata: { promptTokenCount: 10, candidatesTokenCount: 5, totalTokenCount: 15 },
    modelVersion: "gemini-fake",
  };
  if (stream) return sse(res, [[null, chunk]]);
  json(res, 200, chunk);
}

function responses(req, body, res) {
  const call = callOf(body, req.tools);
  const base = { id: "resp_fake", object: "response", created_at: Math.floor(Date.now() / 1000), model: req.model, status: "in_progress", output: [] };
  const item = call
    ? { type: "function_call", id: "fc_fake", call_id: call.id || CALL_ID, name: call.name, ...(call.namespace ? { namespace: call.namespace } : {}), arguments: JSON.stringify(call.args), status: "completed" }
    : { type: "message", id: "msg_fake", role: "assistant", status: "completed", content: [{ type: "output_text", text: "done", annotations: [] }] };
  const done = { ...base, status: "completed", output: [item], usage: { input_tokens: 10, output_tokens: 5, total_tokens: 15, input_tokens_details: { cached_tokens: 0 }, output_tokens_details: { reasoning_tokens: 0 } } };
  if (!req.stream) return json(res, 200, done);
  const events = [
    ["response.created", { type: "response.created", sequence_number: 0, response: base }],
    ["response.output_item.added", { type: "response.output_item.added", sequence_number: 1, output_index: 0, item: { ...item, status: "in_progress" } }],
  ];
  if (!call) events.push(["response.output_text.delta", { type: "response.output_text.delta", sequence_number: 2, item_id: "msg_fake", output_index: 0, content_index: 0, delta: "done" }]);
  events.push(
    ["response.output_item.done", { type: "response.output_item.done", sequence_number: 3, output_index: 0, item }],
    ["response.completed", { type: "response.completed", sequence_number: 4, response: done }],
  );
  sse(res, events);
}

function chat(req, body, res) {
  const call = callOf(body, req.tools);
  const model = req.model || "fake-model";
  const head = { id: "chatcmpl-fake", object: "chat.completion.chunk", created: Math.floor(Date.now() / 1000), model };
  const message = call
    ? { role: "assistant", content: null, tool_calls: [{ index: 0, id: call.id || CALL_ID, type: "function", function: { name: call.name, arguments: JSON.stringify(call.args) } }] }
    : { role: "assistant", content: "done" };
  const finish = call ? "tool_calls" : "stop";
  const tokens = { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 };
  if (!req.stream) {
    return json(res, 200, { ...head, object: "chat.completion", choices: [{ index: 0, message, finish_reason: finish }], usage: tokens });
  }
  sse(res, [
    [null, { ...head, choices: [{ index: 0, delta: message, finish_reason: null }] }],
    [null, { ...head, choices: [{ index: 0, delta: {}, finish_reason: finish }], usage: tokens }],
    [null, "[DONE]"],
  ]);
}

const server = http.createServer((request, res) => {
  const chunks = [];
  request.on("data", (c) => chunks.push(c));
  request.on("end", () => {
    const body = Buffer.concat(chunks).toString("utf8");
    const url = request.url;
    fs.appendFileSync(logFile, JSON.stringify({ method: request.method, url, body: body.slice(0, 200000) }) + "\n");
    let req = {};
    try {
      req = body ? JSON.parse(body) : {};
    } catch {
      req = {};
    }
    const path = url.split("?")[0];
    try {
      if (request.method === "GET" && /\/models\/?$/.test(path)) {
        return json(res, 200, { object: "list", data: [{ id: "fake-model", object: "model", created: 0, owned_by: "fake" }], models: [] });
      }
      if (path.endsWith("/messages/count_tokens")) return json(res, 200, { input_tokens: 10 });
      if (path.endsWith("/messages")) return anthropic(req, body, res);
      if (path.includes(":streamGenerateContent")) return gemini(req, body, res, true);
      if (path.includes(":generateContent")) return gemini(req, body, res, false);
      if (path.includes(":countTokens")) return json(res, 200, { totalTokens: 10 });
      if (path.endsWith("/responses")) return responses(req, body, res);
      if (path.endsWith("/chat/completions")) return chat(req, body, res);
    } catch (e) {
      fs.appendFileSync(logFile, JSON.stringify({ error: String(e && e.stack) }) + "\n");
      return json(res, 500, { error: { message: String(e) } });
    }
    json(res, 404, { error: { message: "not found: " + url } });
  });
});
server.listen(0, "127.0.0.1", () => {
  fs.writeFileSync(portFile, String(server.address().port));
});
process.on("SIGTERM", () => server.close(() => process.exit(0)));
