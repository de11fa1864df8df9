// Runs the generated OpenCode plugin the way OpenCode does: imports the module,
// calls each exported plugin function with a context, then fires the hooks
// listed in a scenario file and prints what each threw and what the program
// received.
//
// usage: node opencode_harness.mjs <module> <scenario.json>
// The scenario: {"bin": <dir of the fake executable>, "directory": <project dir>,
// "calls": [{"hook", "input", "output", "mode"}]}; "mode" is written to
// <bin>/mode for the fake to act on, and the mode "missing" moves the executable
// away for that call and "noexec" takes its execute permission. A call's
// "config" (text, or null for none) is written to the scenario's "configFile"
// first and its "env" (null to unset) set. A scenario "timeLimitMs" replaces the
// module's time limit, so that a test need not wait the full limit for a
// program that never answers.
import fs from "fs";
import path from "path";
import os from "os";
import { pathToFileURL } from "url";
import pluginCalls from "./plugin_calls.js";

const { withTimeLimit, prepare, restore } = pluginCalls;

const [modulePath, scenarioPath] = process.argv.slice(2);
const scenario = JSON.parse(fs.readFileSync(scenarioPath, "utf8"));

// Node needs the .mjs extension to load the module as ES module source.
const copy = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "opencode-harness-")), "plugin.mjs");
fs.writeFileSync(copy, withTimeLimit(fs.readFileSync(modulePath, "utf8"), scenario.timeLimitMs));
const mod = await import(pathToFileURL(copy).href);
fs.rmSync(path.dirname(copy), { recursive: true, force: true });

const errors = [];
console.error = (...args) => errors.push(args.join(" "));

const exportsList = Object.keys(mod).sort();
const hooks = await mod[exportsList[0]]({ directory: scenario.directory, worktree: scenario.directory });

const exe = path.join(scenario.bin, "stelvane");
const callsLog = path.join(scenario.bin, "calls.log");
const results = [];
for (const call of scenario.calls) {
  fs.writeFileSync(path.join(scenario.bin, "mode"), call.mode || "allow");
  fs.writeFileSync(callsLog, "");
  prepare(scenario, call, exe);
  errors.length = 0;
  let thrown = null;
  try {
    await hooks[call.hook](call.input, call.output);
  } catch (err) {
    thrown = err.message;
  } finally {
    restore(call, exe);
  }
  const received = fs
    .readFileSync(callsLog, "utf8")
    .split("\n")
    .filter((line) => line.length > 0)
    .map((line) => JSON.parse(line));
  results.push({ thrown, received, errors: errors.slice() });
}

process.stdout.write(JSON.stringify({ exports: exportsList, hooks: Object.keys(hooks).sort(), results }));
