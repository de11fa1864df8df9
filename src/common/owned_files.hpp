#pragma once
// What a module leaves on disk, named by the module itself: uninstall-all asks
// each module for its entries and removes exactly those, so a module that adds a
// file adds it to its own list and nowhere else.

#include <string>
#include <vector>

namespace stelvane::common {

struct OwnedFile {
  enum class Place {
    UserDirectory,  // the configuration or the data directory (they may be one)
    BinDirectory,   // beside the installed executable
  };
  enum class Shape {
    File,       // a regular file named `name`, and the atomic writer's leftovers of it
    Prefix,     // regular files whose names start with `name`
    Tree,       // a folder named `name`, removed whole (links inside removed, never followed)
    LogFolder,  // a folder named `name`: its regular files "<prefix>*<suffix>" go, then the folder when empty
  };
  Place place = Place::UserDirectory;
  Shape shape = Shape::File;
  std::string name;
  // LogFolder only: the names of the files it holds.
  std::string file_prefix;
  std::string file_suffix;
};

using OwnedFiles = std::vector<OwnedFile>;

}  // namespace stelvane::common
