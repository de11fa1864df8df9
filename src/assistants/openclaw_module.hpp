#pragma once
// The TypeScript module of the generated OpenClaw plugin.

#include <string>
#include <string_view>

namespace stelvane::assistants::openclaw {

// `text` escaped for the inside of a double-quoted script string: backslashes
// doubled, then double quote, line feed, carriage return, dollar sign and
// backquote preceded by a backslash (line breaks as \n and \r).
std::string escape_script_string(std::string_view text);

// The script both generated plugins share to judge one run of the program (a
// function `judge(result)` over spawnSync's result and `unanswered(failure)`,
// both returning {block, reason}), with the time limit TIME_LIMIT_MS. A block
// answer blocks whatever the exit status; when the program cannot answer (not
// started, killed, past the time limit, another exit status, output that is
// not an answer) the call is blocked unless fail_open is true in config.json,
// read at that moment from where the program finds it. A missing file is the
// default configuration (fail_open on); a file that cannot be read or
// understood counts as fail_open off. Valid JavaScript and TypeScript; needs
// lstatSync and readFileSync from "fs", homedir from "os" and join from "path".
std::string decision_script();

// The module's source: on every tool call and message it runs `executable` with
// "openclaw-callback", the event as JSON on standard input; a tool call is
// blocked as `decision_script` decides. `docs_url` is OpenClaw's plugin
// documentation, named in the header comment.
std::string module_source(std::string_view executable, std::string_view docs_url);

}  // namespace stelvane::assistants::openclaw
