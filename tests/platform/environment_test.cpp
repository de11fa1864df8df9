// The start-up copy of the environment: every listed variable comes back with
// exactly its bytes, set-but-empty stays apart from unset, and a change made
// after the copy is not seen through it.
#include "platform/environment.hpp"

#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

using platform::Environment;
using platform::kEnvironmentVariables;

// Restores every listed variable (and the program's snapshot) when it ends.
class ListedVariables {
 public:
  ListedVariables() {
    for (std::string_view name : kEnvironmentVariables) {
      const std::string key(name);
      const char* value = std::getenv(key.c_str());
      saved_[key] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  ~ListedVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    recapture_environment();
  }
  ListedVariables(const ListedVariables&) = delete;
  ListedVariables& operator=(const ListedVariables&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// What the snapshot holds for the listed variable at `index`.
std::optional<std::string> held(const Environment& env, std::size_t index) {
  // Names convert only at compile time, so each listed one is spelled out through
  // the table the snapshot itself is built from.
  static constexpr auto name_at = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<platform::EnvName, sizeof...(I)>{platform::EnvName(kEnvironmentVariables[I].data())...};
  }
  (std::make_index_sequence<kEnvironmentVariables.size()>());
  const auto value = env.get(name_at[index]);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

TEST(Environment, CapturesEachListedVariableAsItWasThen) {
  ListedVariables restore;
  // Every third variable unset, every third empty, the rest a value of its own
  // (some longer than a short string, one not UTF-8).
  std::map<std::size_t, std::optional<std::string>> expected;
  for (std::size_t i = 0; i < kEnvironmentVariables.size(); ++i) {
    const std::string name(kEnvironmentVariables[i]);
    std::optional<std::string> value;
    if (i % 3 == 1) value = "";
    if (i % 3 == 2) value = "/value/of/" + name + std::string(i, 'x') + (i == 2 ? "\xff\xfe" : "");
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
    expected[i] = value;
  }

  const Environment env = Environment::capture();
  for (std::string_view name : kEnvironmentVariables) {
    ::setenv(std::string(name).c_str(), "changed later", 1);
  }

  for (std::size_t i = 0; i < kEnvironmentVariables.size(); ++i) {
    EXPECT_EQ(held(env, i), expected[i]) << kEnvironmentVariables[i];
  }
}

}  // namespace
}  // namespace stelvane::test
