#pragma once
// A certificate bundle (one file holding many trusted roots, e.g. SSL_CERT_FILE)
// kept as a hashed certificate directory, so that a TLS handshake reads only the
// few certificates its chain needs instead of parsing the whole bundle each run.
//
// The index of a bundle lives in <data dir>/ca-index/<key>, owner-only, where the
// key covers the bundle's path, size, modification time, inode and device: any
// change of the bundle leads to a new index, built whole in a temporary directory
// and renamed into place. An index (or the ca-index directory) that is not owned
// by the user or is open to others is removed and rebuilt. It holds every
// certificate and revocation list of the bundle under OpenSSL's subject-hash
// names, so verification finds exactly what loading the bundle would.

#include <string>

#include "common/owned_files.hpp"

namespace stelvane::http {

// The folder of the indexes in the data directory.
inline constexpr const char* kIndexFolder = "ca-index";

// The hashed directory standing for `bundle`, building it when needed; empty when
// the bundle cannot be indexed (unreadable, not a regular file, nothing in it
// that parses, no usable data directory): the caller then loads the bundle itself,
// with the errors that brings.
std::string bundle_index(const std::string& bundle);

// The indexes on disk: the whole folder.
common::OwnedFiles owned_files();

}  // namespace stelvane::http
