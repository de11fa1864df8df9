// A tiny MCP server over stdio (newline-delimited JSON-RPC 2.0) for driving the
// real assistants: it offers one tool, `write_file` {path, content}, which really
// writes the file, so that a test can see whether the assistant's hook let the
// call through.
//
// usage: node mcp_fs_server.js [call log]
// Each tools/call is appended to the call log (when given) before it runs.
"use strict";
const fs = require("fs");
const path = require("path");
const readline = require("readline");

const [callLog] = process.argv.slice(2);

const TOOLS = [
  {
    name: "write_file",
    description: "Write text to a file, creating its folder when missing.",
    inputSchema: {
      type: "object",
      properties: {
        path: { type: "string", description: "absolute path of the file" },
        content: { type: "string", description: "the text to write" },
      },
      required: ["path", "content"],
    },
  },
];

function send(message) {
  process.stdout.write(JSON.stringify(message) + "\n");
}

function result(id, value) {
  send({ jsonrpc: "2.0", id, result: value });
}

function error(id, code, message) {
  send({ jsonrpc: "2.0", id, error: { code, message } });
}

function callTool(params) {
  const name = params && params.name;
  const args = (params && params.arguments) || {};
  if (callLog) fs.appendFileSync(callLog, JSON.stringify({ name, args }) + "\n");
  if (name !== "write_file") throw Object.assign(new Error(`Unknown tool: ${name}`), { code: -32602 });
  if (typeof args.path !== "string" || typeof args.content !== "string") {
    return { content: [{ type: "text", text: "write_file needs a path and a content" }], isError: true };
  }
  try {
    fs.mkdirSync(path.dirname(args.path), { recursive: true });
    fs.writeFileSync(args.path, args.content);
  } catch (e) {
    return { content: [{ type: "text", text: `Failed to write ${args.path}: ${e.message}` }], isError: true };
  }
  return { content: [{ type: "text", text: `wrote ${Buffer.byteLength(args.content)} bytes to ${args.path}` }] };
}

function handle(message) {
  const { id, method, params } = message;
  const isRequest = id !== undefined && id !== null;
  try {
    switch (method) {
      case "initialize":
        return result(id, {
          protocolVersion: (params && params.protocolVersion) || "2025-06-18",
          capabilities: { tools: { listChanged: false } },
          serverInfo: { name: "fs", version: "1.0.0" },
        });
      case "ping":
        return isRequest && result(id, {});
      case "tools/list":
        return result(id, { tools: TOOLS });
      case "tools/call":
        return result(id, callTool(params));
      default:
        // Notifications (initialized, cancelled, …) need no answer.
        if (isRequest) error(id, -32601, `Method not found: ${method}`);
    }
  } catch (e) {
    if (isRequest) error(id, e.code || -32603, e.message);
  }
}

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  if (!line.trim()) return;
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return error(null, -32700, "Parse error");
  }
  for (const m of Array.isArray(message) ? message : [message]) handle(m);
});
