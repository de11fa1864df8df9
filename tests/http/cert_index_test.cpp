#include "http/cert_index.hpp"

#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/error.hpp"
#include "http/client.hpp"
#include "support/hook_server.hpp"
#include "support/testutil.hpp"

namespace stelvane::http {
namespace {

using stelvane::test::file_mode;
using stelvane::test::HookServer;
using stelvane::test::read_file;
using stelvane::test::ScopedEnv;
using stelvane::test::TempDir;
using stelvane::test::TestCa;
using stelvane::test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A bundle named by SSL_CERT_FILE, served through its index in a private data
// directory, against an HTTPS server whose certificate `ca` signed.
class CertIndexTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestCa ca{dir.path() / "ca"};
  TestCa other{dir.path() / "other"};
  HookServer server{HookServer::Options{HookServer::Mode::Reply, &ca}};
  fs::path data = dir.path() / "data";
  fs::path bundle = dir.path() / "bundle.pem";
  ScopedEnv data_env{"STELVANE_DATA_DIR", data.string()};
  ScopedEnv no_dir{"SSL_CERT_DIR", ""};
  ScopedEnv file_env{"SSL_CERT_FILE", bundle.string()};

  fs::path root() const { return data / "ca-index"; }

  // The error chain of one request to the server, or "" when it was answered.
  std::string fetch() {
    Request req;
    req.method = "POST";
    req.url = server.base_url("localhost") + "/x";
    req.timeout = 5s;
    try {
      request(req);
    } catch (const Error& e) {
      return e.chain();
    }
    return "";
  }

  std::vector<fs::path> indexes() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root(), ec)) out.push_back(e.path());
    return out;
  }
};

TEST_F(CertIndexTest, TrustsExactlyWhatTheBundleHolds) {
  write_file(bundle, read_file(other.ca_file) + read_file(ca.ca_file));
  EXPECT_EQ(fetch(), "");
  auto built = indexes();
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(file_mode(root()), 0700);
  EXPECT_EQ(file_mode(built[0]), 0700);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(built[0])) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 2u) << "one hashed file per certificate";
  for (const auto& n : names) EXPECT_TRUE(std::regex_match(n, std::regex("[0-9a-f]{8}\\.[0-9]+"))) << n;

  // Built once: the next run uses the same index.
  struct stat first {};
  ASSERT_EQ(::stat(built[0].c_str(), &first), 0);
  EXPECT_EQ(fetch(), "");
  struct stat second {};
  ASSERT_EQ(::stat(built[0].c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(bundle_index(bundle.string()), built[0].string());

  // A bundle without the server's CA is indexed too, and does not trust it.
  fs::path others = dir.path() / "others.pem";
  write_file(others, read_file(other.ca_file));
  ScopedEnv only_other("SSL_CERT_FILE", others.string());
  std::string chain = fetch();
  EXPECT_NE(chain.find("Certificate of localhost not trusted"), std::string::npos) << chain;
  EXPECT_EQ(indexes().size(), 2u);
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(CertIndexTest, AChangedBundleIsReindexed) {
  const struct {
    const char* name;
    bool by_rename;
  } cases[] = {{"rewritten in place", false}, {"replaced by rename", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(bundle, read_file(ca.ca_file) + read_file(other.ca_file));
    EXPECT_EQ(fetch(), "");
    // The CA is removed from the bundle: the next run must no longer trust it.
    std::string without = read_file(other.ca_file);
    if (c.by_rename) {
      write_file(dir.path() / "next.pem", without);
      fs::rename(dir.path() / "next.pem", bundle);
    } else {
      write_file(bundle, without);
    }
    std::string chain = fetch();
    EXPECT_NE(chain.find("Certificate of localhost not trusted"), std::string::npos) << chain;
    EXPECT_EQ(indexes().size(), 1u) << "the index of the earlier bundle is cleared";
  }
}

TEST_F(CertIndexTest, AForeignOrOpenIndexIsRebuilt) {
  const struct {
    const char* name;
    bool on_root;  // the ca-index directory itself rather than the bundle's index
    uid_t owner;   // 0: unchanged
    mode_t mode;   // 0: unchanged
  } cases[] = {
      {"index open to the group", false, 0, 0750}, {"index open to all", false, 0, 0777},
      {"index of another user", false, 4242, 0},   {"ca-index open to all", true, 0, 0777},
      {"ca-index of another user", true, 4242, 0},
  };
  write_file(bundle, read_file(ca.ca_file));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    ASSERT_EQ(fetch(), "");
    ASSERT_EQ(indexes().size(), 1u);
    fs::path index = indexes()[0];
    // Swap what the index holds for the other CA, so that using it would fail.
    for (const auto& e : fs::directory_iterator(index)) fs::remove(e.path());
    fs::copy_file(other.ca_file, index / "deadbeef.0");
    fs::path target = c.on_root ? root() : index;
    if (c.owner != 0) {
      ASSERT_EQ(::chown(target.c_str(), c.owner, c.owner), 0);
    }
    if (c.mode != 0) {
      ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    }

    EXPECT_EQ(fetch(), "");
    struct stat info {};
    ASSERT_EQ(::stat(root().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(indexes().size(), 1u);
    ASSERT_EQ(::stat(indexes()[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(indexes()[0] / "deadbeef.0"));
  }
}

TEST_F(CertIndexTest, AnUnusableBundleFailsAsItDidAndLeavesNoIndex) {
  const struct {
    const char* name;
    std::string content;  // unset: no file at all
    bool exists;
  } cases[] = {
      {"missing", "", false},
      {"no certificates", "not a certificate\n", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bundle);
    if (c.exists) write_file(bundle, c.content);
    std::string chain = fetch();
    EXPECT_NE(chain.find("Unable to load the trusted certificates"), std::string::npos) << chain;
    EXPECT_EQ(bundle_index(bundle.string()), "");
    EXPECT_TRUE(indexes().empty());
  }
  // A directory given as the bundle is not indexed either.
  EXPECT_EQ(bundle_index(dir.path().string()), "");
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace stelvane::http
