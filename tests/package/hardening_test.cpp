// The built executable carries the hardening of a shipped build, as readelf sees
// it: position-independent, full RELRO (relocations resolved at start-up, then
// read-only), the stack protector, fortified libc calls and, on x86-64,
// control-flow protection. Sanitizer trees are built without it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

std::string readelf(const std::vector<std::string>& options) {
  std::vector<std::string> argv{"readelf", "-W"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(exe_path().string());
  const RunResult r = run_process(argv, {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Hardening, TheExecutableIsHardened) {
  if (!STELVANE_HARDENED) GTEST_SKIP() << "a sanitizer tree or STELVANE_HARDENING=OFF: built without hardening";
  if (find_on_path("readelf").empty()) GTEST_SKIP() << "readelf is not on PATH (binutils)";

  EXPECT_TRUE(has(readelf({"-h"}), "DYN (Position-Independent Executable file)"));
  const std::string dynamic = readelf({"-d"});
  EXPECT_TRUE(has(dynamic, "BIND_NOW") || has(dynamic, "Flags: NOW")) << dynamic;
  EXPECT_TRUE(has(dynamic, "PIE")) << dynamic;
  EXPECT_TRUE(has(readelf({"-l"}), "GNU_RELRO"));

  const std::string symbols = readelf({"--dyn-syms"});
  EXPECT_TRUE(has(symbols, "__stack_chk_fail")) << "no stack protector";
  if (STELVANE_FORTIFIED) {
    // The program's own copies are fortified (the libraries it links bring
    // other _chk calls of their own).
    EXPECT_TRUE(has(symbols, "__memcpy_chk@")) << "no fortified libc call";
  }
#if defined(__x86_64__)
  // Control-flow protection: indirect-branch targets start with endbr64. The
  // executable's IBT/SHSTK note needs every linked object to carry it, which
  // Debian 12's start files (crt1.o, crti.o) and libboost_url.a do not, so the
  // code itself is checked.
  if (find_on_path("objdump").empty()) GTEST_SKIP() << "objdump is not on PATH (binutils)";
  const RunResult main = run_process({"objdump", "-d", "--disassemble=main", exe_path().string()},
                                     {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}});
  ASSERT_EQ(main.status, 0) << main.err;
  const std::size_t at = main.out.find("<main>:");
  ASSERT_NE(at, std::string::npos) << main.out;
  const std::size_t first = main.out.find('\n', at) + 1;
  EXPECT_TRUE(has(main.out.substr(first, main.out.find('\n', first) - first), "endbr64")) << main.out.substr(at, 300);
#endif
}

}  // namespace
}  // namespace stelvane::test
