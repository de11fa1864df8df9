// join-team's team URL: any text is refused with an error, or is stored in
// config.json exactly as given. A refused URL leaves no config.json behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "config/loader.hpp"
#include "team/join_team.hpp"

using namespace stelvane;
namespace fs = std::filesystem;

namespace {
// Temporary root made once by LLVMFuzzerInitialize; HOME and the program's config, data and bin
// folders all point below it.
fs::path g_root;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/stelvane-fuzz-XXXXXX";
  g_root = ::mkdtemp(tmpl);
  ::setenv("HOME", (g_root / "home").c_str(), 1);
  ::setenv("STELVANE_CONFIG_DIR", (g_root / "cfg").c_str(), 1);
  ::setenv("STELVANE_DATA_DIR", (g_root / "data").c_str(), 1);
  ::setenv("STELVANE_BIN_DIR", (g_root / "bin").c_str(), 1);
  // Standard output goes to /dev/null, so nothing join_team prints reaches the fuzzer's log.
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  std::error_code ec;
  // Clearing cfg first means a config.json found afterwards can only come from this input; ec
  // absorbs the error when cfg is absent.
  fs::remove_all(g_root / "cfg", ec);
  bool joined = true;
  try {
    team::join_team(url, config::LoadedConfig::load(config::ConfigFile::read()));
  } catch (const Error&) {
    joined = false;
  }
  const bool stored = fs::exists(g_root / "cfg" / "config.json");
  // A join that succeeded must leave config.json, and a refused one must leave none.
  if (joined != stored) std::abort();
  // The stored URL, read back, must equal the input byte for byte.
  if (joined && config::load_config().org.url != url) std::abort();
  return 0;
}
