// A stand-in for a published release in the upgrade tests: an executable of this
// machine that answers --version with "stelvane <version>". The version is a
// field after a marker, which the tests overwrite in a copy of this file, so one
// build serves every version a test publishes.

#include <cstdio>
#include <cstring>

namespace {

// "STELVANE-FAKE-RELEASE-VERSION=" followed by the version, NUL-terminated.
volatile char field[96] = "STELVANE-FAKE-RELEASE-VERSION=0.0.0";

}  // namespace

int main(int argc, char** argv) {
  char text[sizeof field];
  for (std::size_t i = 0; i < sizeof field; ++i) text[i] = field[i];
  text[sizeof text - 1] = '\0';
  const char* version = std::strchr(text, '=') + 1;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("stelvane %s\n", version);
    return 0;
  }
  std::printf("fake release %s\n", version);
  return 0;
}
