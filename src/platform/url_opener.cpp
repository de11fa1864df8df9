/*
 * Any system other than macOS gets xdg-open.
 */
#include "platform/url_opener.hpp"

namespace stelvane::platform {

std::string_view url_opener(Os os) { return os == Os::MacOS ? "open" : "xdg-open"; }

}  // namespace stelvane::platform
