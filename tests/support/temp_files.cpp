#include "temp_files.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

namespace psdtest {

std::set<std::string> listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    names.insert(entry.path().filename());
  }
  return names;
}

Bytes readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

DirectoryWatch::DirectoryWatch(const std::filesystem::path& dir) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  watch_ = inotify_add_watch(fd_, dir.c_str(),
                             IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY |
                                 IN_CLOSE_WRITE | IN_ATTRIB);
}

DirectoryWatch::~DirectoryWatch() {
  if (fd_ >= 0) close(fd_);
}

DirectoryChanges DirectoryWatch::take() {
  DirectoryChanges changes;
  if (watch_ < 0) {
    changes.complete = false;
    return changes;
  }
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && errno != EAGAIN) changes.complete = false;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += ssize_t(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) changes.complete = false;
      if (event->len == 0) continue;
      const std::string name = event->name;
      if (event->mask & (IN_CREATE | IN_MOVED_TO)) changes.created.push_back(name);
      if (event->mask & (IN_DELETE | IN_MOVED_FROM)) changes.deleted.push_back(name);
      if (event->mask & (IN_MODIFY | IN_CLOSE_WRITE)) changes.written.insert(name);
      if (event->mask & IN_ATTRIB) changes.touched.insert(name);
    }
  }
  return changes;
}

}  // namespace psdtest
