#pragma once
// The error a call ends with, as the tests compare it.

#include <string>

#include "common/error.hpp"
#include "http/client.hpp"

namespace stelvane::test {

// The chain of the Error `f` throws (Error::chain(): the message and its causes),
// or "" when it returns.
template <class F>
std::string failure_chain(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain();
  }
  return "";
}

// The chain of the Error a failed request throws, or "" when it got an answer.
inline std::string failure_of(const http::Request& req) {
  return failure_chain([&] { http::request(req); });
}

}  // namespace stelvane::test
