#pragma once
// For BROWSER scripts that play the browser of a sign-in.

#include <string>

namespace stelvane::test {

// Shell lines that set `url` to the address the program hands the browser: read
// from the page file named by $1 (the sign-in passes its address that way, so
// that it never shows on a command line) or $1 itself when it is an address.
inline std::string browser_url_from_arg() {
  return "case \"$1\" in /*) url=$(sed -n 's/.*<a href=\"\\([^\"]*\\)\".*/\\1/p' \"$1\" | sed 's/&amp;/\\&/g');; "
         "*) url=\"$1\";; esac\n";
}

}  // namespace stelvane::test
