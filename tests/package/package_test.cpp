// The artefacts of `make package` (tested only once they have been built, since
// building them takes a Release build of its own): the Debian package installs
// nothing but the executable, and every artefact has a matching SHA-256 file.

#include <gtest/gtest.h>

#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

// Artefacts are only looked for under build-package in the source tree; nothing here builds them,
// so each test skips when its artefact is absent.
fs::path package_dir() { return source_dir() / "build-package"; }

// Returns the first directory entry whose file name starts with prefix and ends with suffix.
// Directory order is unspecified, so if several files match, which one comes back is not fixed. A
// missing directory gives nullopt instead of an exception because the error_code overload of
// is_directory is used first.
std::optional<fs::path> find_artefact(const std::string& prefix, const std::string& suffix) {
  std::error_code ec;
  if (!fs::is_directory(package_dir(), ec)) return std::nullopt;
  for (const auto& entry : fs::directory_iterator(package_dir())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix)) return entry.path();
  }
  return std::nullopt;
}

// PATH is narrowed to the system directories, so dpkg-deb, tar, sh, readelf and grep all come from
// there.
RunResult run(const std::vector<std::string>& argv) { return run_process(argv, {{"PATH", "/usr/bin:/bin"}}); }

TEST(Package, DebianPackageHoldsOnlyTheExecutable) {
  auto deb = find_artefact("stelvane_", ".deb");
  if (!deb) GTEST_SKIP() << "no package in " << package_dir() << " (make package builds it)";
  TempDir root;
  ASSERT_EQ(run({"dpkg-deb", "-x", deb->string(), root.path().string()}).status, 0);
  std::vector<std::string> files;
  // Only non-directory entries are kept, as paths relative to the extraction root, so the expected
  // list holds exactly one name.
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), root.path()).string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"usr/bin/stelvane"});
  fs::path exe = root.path() / "usr/bin/stelvane";
  EXPECT_EQ(file_mode(exe), 0755u);
  RunResult version = run({exe.string(), "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "stelvane 1.0.8\n");
  // grep -q exits 1 when no line matches, so status 1 means readelf listed no .symtab section; 0
  // would mean a symbol table is still there and 2 a grep error.
  EXPECT_EQ(run({"sh", "-c", "readelf -S '" + exe.string() + "' | grep -q '.symtab'"}).status, 1)
      << "the executable is not stripped";

  // No maintainer scripts: installing it runs nothing, so no home is touched.
  TempDir control;
  ASSERT_EQ(run({"dpkg-deb", "-e", deb->string(), control.path().string()}).status, 0);
  for (const char* script : {"preinst", "postinst", "prerm", "postrm"}) {
    EXPECT_FALSE(fs::exists(control.path() / script)) << script;
  }
  RunResult fields = run({"dpkg-deb", "-f", deb->string(), "Package", "Version"});
  EXPECT_EQ(fields.out, "Package: stelvane\nVersion: 1.0.8\n");
}

TEST(Package, ArtefactsCarryTheirChecksums) {
  auto tarball = find_artefact("stelvane-linux-", ".tar.gz");
  if (!tarball) GTEST_SKIP() << "no package in " << package_dir() << " (make package builds it)";
  // The asset is the tarball's path without ".tar.gz", a file that must sit beside the tarball
  // with its own .sha256.
  std::string asset = tarball->string().substr(0, tarball->string().size() - std::string(".tar.gz").size());
  // value() throws when no .deb is present, so a tarball without a package fails here instead of
  // skipping.
  for (const std::string& file : {tarball->string(), asset, find_artefact("stelvane_", ".deb").value().string()}) {
    SCOPED_TRACE(file);
    // Only the checksum file's name is passed, with package_dir in the run options, so the names
    // listed inside it resolve there; --strict makes a malformed line fail.
    RunResult check = run_process({"sha256sum", "--check", "--strict", fs::path(file + ".sha256").filename().string()},
                                  {{"PATH", "/usr/bin:/bin"}}, RunOptions{"", package_dir(), 60});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
  RunResult list = run({"tar", "-tzf", tarball->string()});
  // tar -t lists entries in archive order, so this also fixes the order: both directories before
  // the executable.
  EXPECT_EQ(list.out, "usr/\nusr/bin/\nusr/bin/stelvane\n");
}

}  // namespace
}  // namespace stelvane::test
