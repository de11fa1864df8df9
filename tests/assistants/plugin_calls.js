// What both plugin harnesses do around one call of a generated plugin: a
// shorter time limit for the module, and the configuration file, environment
// and executable each call asks for.
"use strict";
const fs = require("fs");
const path = require("path");

function withTimeLimit(source, limit) {
  if (limit === undefined) return source;
  const declaration = "const TIME_LIMIT_MS = 30000;";
  if (!source.includes(declaration)) throw new Error("the module declares no time limit of 30000 ms");
  return source.replace(declaration, "const TIME_LIMIT_MS = " + limit + ";");
}

// Sets up one call: the configuration file, the environment and the executable.
function prepare(scenario, call, exe) {
  if ("config" in call) {
    if (call.config === null) fs.rmSync(scenario.configFile, { force: true });
    else {
      fs.mkdirSync(path.dirname(scenario.configFile), { recursive: true });
      fs.writeFileSync(scenario.configFile, call.config);
    }
  }
  for (const [name, value] of Object.entries(call.env || {})) {
    if (value === null) delete process.env[name];
    else process.env[name] = value;
  }
  if (call.mode === "missing") fs.renameSync(exe, exe + ".away");
  if (call.mode === "noexec") fs.chmodSync(exe, 0o644);
}

function restore(call, exe) {
  if (call.mode === "missing") fs.renameSync(exe + ".away", exe);
  if (call.mode === "noexec") fs.chmodSync(exe, 0o755);
}

module.exports = { withTimeLimit, prepare, restore };
