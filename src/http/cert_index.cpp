#include "http/cert_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "common/digest.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"

namespace stelvane::http {

namespace {

namespace fs = std::filesystem;

// What identifies one state of a bundle; any change means a new index.
struct BundleState {
  std::string path;
  struct stat info {};
};

std::optional<BundleState> bundle_state(const std::string& path) {
  BundleState state{path, {}};
  if (::stat(path.c_str(), &state.info) != 0 || !S_ISREG(state.info.st_mode)) return std::nullopt;
  return state;
}

bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         platform::modified_at(a).tv_sec == platform::modified_at(b).tv_sec &&
         platform::modified_at(a).tv_nsec == platform::modified_at(b).tv_nsec;
}

// The first `bytes` bytes of the SHA-256 digest of `text`, in hex.
std::string sha256_hex(const std::string& text, std::size_t bytes) {
  return common::sha256_hex(text).substr(0, 2 * bytes);
}

// "<hash of the path>-<hash of the rest>": indexes of one bundle share the prefix,
// so older ones can be cleared when the bundle changes.
std::string index_name(const BundleState& s) {
  const timespec modified = platform::modified_at(s.info);
  std::string rest = std::to_string(s.info.st_size) + ' ' + std::to_string(modified.tv_sec) + '.' +
                     std::to_string(modified.tv_nsec) + ' ' + std::to_string(s.info.st_ino) + ' ' +
                     std::to_string(s.info.st_dev);
  std::string a = sha256_hex(s.path, 12);
  std::string b = sha256_hex(rest, 12);
  if (a.empty() || b.empty()) return {};
  return a + "-" + b;
}

// A directory of the user's own, closed to everyone else.
bool private_dir(const fs::path& dir) {
  struct stat info {};
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 077) == 0;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// <data dir>/ca-index, made private; a foreign or open one is replaced.
std::optional<fs::path> index_root() {
  fs::path root;
  try {
    root = common::data_dir() / kIndexFolder;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  struct stat info {};
  if (::lstat(root.c_str(), &info) == 0 && !private_dir(root)) remove_quietly(root);
  std::error_code ec;
  fs::create_directories(root.parent_path(), ec);
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!private_dir(root)) return std::nullopt;
  return root;
}

struct BioCloser {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct InfoCloser {
  void operator()(STACK_OF(X509_INFO) * s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};

bool write_pem(const fs::path& file, const std::function<int(BIO*)>& write) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::unique_ptr<BIO, BioCloser> out(BIO_new_fd(fd, BIO_CLOSE));
  if (!out) {
    ::close(fd);
    return false;
  }
  return write(out.get()) == 1 && BIO_flush(out.get()) == 1;
}

// Writes every certificate and revocation list of the bundle (read as OpenSSL
// reads a bundle: PEM, trust settings kept) into `dir` under hash names.
// False when the bundle cannot be read or holds nothing usable.
bool fill_index(const std::string& bundle, const fs::path& dir) {
  std::unique_ptr<BIO, BioCloser> in(BIO_new_file(bundle.c_str(), "r"));
  if (!in) return false;
  std::unique_ptr<STACK_OF(X509_INFO), InfoCloser> infos(PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr));
  if (!infos) return false;
  std::map<std::string, int> used;  // per hash name, the next free suffix number
  int count = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* item = sk_X509_INFO_value(infos.get(), i);
    char name[32];
    if (item->x509 != nullptr) {
      unsigned long h = X509_NAME_hash_ex(X509_get_subject_name(item->x509), nullptr, nullptr, nullptr);
      std::snprintf(name, sizeof name, "%08lx", h);
      int n = used[name]++;
      fs::path file = dir / (std::string(name) + "." + std::to_string(n));
      if (!write_pem(file, [&](BIO* b) { return PEM_write_bio_X509_AUX(b, item->x509); })) return false;
      ++count;
    }
    if (item->crl != nullptr) {
      unsigned long h = X509_NAME_hash_ex(X509_CRL_get_issuer(item->crl), nullptr, nullptr, nullptr);
      std::snprintf(name, sizeof name, "%08lx", h);
      int n = used[std::string(name) + "r"]++;
      fs::path file = dir / (std::string(name) + ".r" + std::to_string(n));
      if (!write_pem(file, [&](BIO* b) { return PEM_write_bio_X509_CRL(b, item->crl); })) return false;
      ++count;
    }
  }
  return count > 0;
}

// Removes the other indexes of the same bundle path (left by earlier versions of it).
void clear_older(const fs::path& root, const std::string& name) {
  std::string prefix = name.substr(0, name.find('-') + 1);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::string other = entry.path().filename().string();
    if (other != name && other.starts_with(prefix)) remove_quietly(entry.path());
  }
}

}  // namespace

std::string bundle_index(const std::string& bundle) {
  std::string found = [&]() -> std::string {
    auto before = bundle_state(bundle);
    if (!before) return {};
    std::string name = index_name(*before);
    if (name.empty()) return {};
    auto root = index_root();
    if (!root) return {};
    fs::path index = *root / name;
    if (private_dir(index)) return index.string();
    struct stat info {};
    if (::lstat(index.c_str(), &info) == 0) remove_quietly(index);

    std::string pattern = (*root / (name + ".tmp.XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    fs::path temp = pattern;
    // The bundle must not have changed while it was read, or the index would
    // stand for a state it does not hold.
    bool filled = fill_index(bundle, temp);
    auto after = bundle_state(bundle);
    if (!filled || !after || !same_state(before->info, after->info)) {
      remove_quietly(temp);
      return {};
    }
    if (::rename(temp.c_str(), index.c_str()) != 0) {
      // Another run built the same index meanwhile: use theirs.
      remove_quietly(temp);
      return private_dir(index) ? index.string() : std::string();
    }
    clear_older(*root, name);
    return index.string();
  }();
  ERR_clear_error();
  return found;
}

common::OwnedFiles owned_files() {
  return {{common::OwnedFile::Place::UserDirectory, common::OwnedFile::Shape::Tree, kIndexFolder, {}, {}}};
}

}  // namespace stelvane::http
