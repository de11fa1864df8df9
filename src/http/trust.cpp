// Where the certificates that TLS is verified against come from.

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <openssl/x509.h>

#include "http/cert_index.hpp"
#include "http/client.hpp"
#include "http/internal.hpp"
#include "platform/environment.hpp"

namespace stelvane::http {

bool has_hashed_certificates(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    std::size_t dot = name.find('.');
    found =
        dot == 8 && dot + 1 < name.size() &&
        std::all_of(name.begin(), name.begin() + 8,
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
        std::all_of(name.begin() + 9, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  }
  ::closedir(d);
  return found;
}

TrustStore choose_trust_store(const std::string& env_file, const std::string& env_dir, const std::string& default_dir,
                              const std::string& default_file, bool default_dir_usable) {
  if (!env_file.empty() || !env_dir.empty()) return TrustStore{env_file, env_dir};
  if (default_dir_usable) return TrustStore{std::string(), default_dir};
  return TrustStore{default_file, std::string()};
}

namespace {

// The trust store of this process. Directories are searched by subject hash when
// a chain is verified, so only the certificates needed are ever read.
TrustStore trust_store() {
  // The variables OpenSSL names (X509_get_default_cert_file_env() and
  // X509_get_default_cert_dir_env()).
  const platform::Environment& env = platform::environment();
  const std::string env_file(env.get("SSL_CERT_FILE").value_or(""));
  const std::string env_dir(env.get("SSL_CERT_DIR").value_or(""));
  if (!env_file.empty() || !env_dir.empty()) return choose_trust_store(env_file, env_dir, "", "", false);
  // The default directory is looked at once per process, on the first TLS request.
  static const bool default_dir_usable = has_hashed_certificates(X509_get_default_cert_dir());
  return choose_trust_store("", "", X509_get_default_cert_dir(), X509_get_default_cert_file(), default_dir_usable);
}

}  // namespace

TrustStore current_trust_store() { return trust_store(); }

// What the TLS client is given: a bundle is replaced by its hashed index, searched
// lazily like a directory, when one can be had; otherwise the bundle is read whole.
TrustStore detail::trusted_locations() {
  TrustStore store = trust_store();
  if (store.file.empty()) return store;
  std::string index = bundle_index(store.file);
  // OpenSSL separates directories with ':', so an index path holding one is not used.
  if (index.empty() || index.find(':') != std::string::npos) return store;
  return TrustStore{std::string(), store.dir.empty() ? index : index + ":" + store.dir};
}

}  // namespace stelvane::http
