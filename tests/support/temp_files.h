// What the tests of staged loads look at: the environment that names the
// temporary directory, directory listings, and a watch that sees every file
// made, deleted or written in a directory, even one that is gone again by
// the time a test could list it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "psd_builder.h"
#include "system.h"

namespace psdtest {

std::set<std::string> listing(const std::filesystem::path& dir);
Bytes readAll(const std::filesystem::path& path);

// What happened to the entries of one directory (not its subdirectories).
struct DirectoryChanges {
  std::vector<std::string> created;  // made or moved in, in order
  std::vector<std::string> deleted;  // deleted or moved out, in order
  std::set<std::string> written;     // changed, or closed after being opened for writing
  std::set<std::string> touched;     // attributes changed (times, mode, owner)
  bool complete = true;              // false when the system dropped events
};

// Watches a directory from construction (inotify).
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::filesystem::path& dir);
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  bool watching() const { return watch_ >= 0; }
  // Everything since construction or the last call.
  DirectoryChanges take();

 private:
  int fd_ = -1;
  int watch_ = -1;
};

}  // namespace psdtest
