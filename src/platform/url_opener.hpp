#pragma once
// The command that opens a URL in the user's browser.

#include <string_view>

#include "platform/target.hpp"

namespace stelvane::platform {

// "open" on macOS, "xdg-open" on Linux; it takes the URL as its one argument.
std::string_view url_opener(Os os);

}  // namespace stelvane::platform
