// A main for a fuzz target without libFuzzer: runs the target once on every file
// named on the command line or found (recursively) in a folder named there, in
// name order, as libFuzzer does when it is given a corpus and -runs=0. The suite
// uses it to replay the seed corpora in its sanitizer trees.
//
// Each input is handed over in a heap block of exactly its size, so that a read
// past its end is a heap overflow AddressSanitizer reports. Exit status 0 when
// every input ran; a failed check or a sanitizer report ends the process before.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

namespace {

// The files given, folders replaced by the regular files below them.
std::vector<fs::path> inputs(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      std::vector<fs::path> found;
      for (const auto& entry : fs::recursive_directory_iterator(arg))
        if (entry.is_regular_file()) found.push_back(entry.path());
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else {
      files.push_back(arg);
    }
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  // Read the arguments first: a target's initialisation may change the working folder.
  std::vector<fs::path> files;
  try {
    files = inputs(argc, argv);
    for (auto& file : files) file = fs::absolute(file);
  } catch (const fs::filesystem_error& e) {
    std::fprintf(stderr, "Unable to list the inputs: %s\n", e.what());
    return 2;
  }
  if (files.empty()) {
    std::fprintf(stderr, "Unable to replay: no input files in the arguments\n");
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "Unable to read %s\n", file.c_str());
      return 2;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto block = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(bytes.size(), 1));
    std::copy(bytes.begin(), bytes.end(), block.get());
    std::fprintf(stderr, "Running %s (%zu bytes)\n", file.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(block.get(), bytes.size());
  }
  std::fprintf(stderr, "Replayed %zu inputs\n", files.size());
  return 0;
}
