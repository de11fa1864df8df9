#pragma once

#include <string>

namespace stelvane::common {

// A fresh random version-4 UUID, lower-case and hyphenated
// (xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx, Y one of 8, 9, a, b), drawn from
// OpenSSL's random generator. Throws `Error` when the generator fails.
std::string uuid_v4();

}  // namespace stelvane::common
