// Operating-system services on POSIX systems: text, temporary files,
// deletion and saving in place. The media query is in
// platform_media_posix.cpp.
//
// Legacy layer names are Windows-1252 in both directions: the code page of
// most files that carry them, and one byte per character, so a name never
// needs more bytes than it has UTF-16 units.
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_posix.h"
#include "psd.h"

namespace {

// Without a system ANSI code page, legacy names are read as Windows-1252, the
// code page of most files that carry them. Bytes 0x80 to 0x9F differ from
// Latin-1; the five that Windows-1252 leaves undefined keep their value.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// What mkdtemp and mkostemp replace with a name that is free.
constexpr const char kUnique[] = "XXXXXX";
constexpr size_t kUniqueLength = sizeof kUnique - 1;

// "<directory>/<prefix>XXXXXX" into `path`, when it fits there and, with
// `more` bytes after it, the caller's buffer of `units`: everything added to
// the directory's name is ASCII, one unit per byte, so the name is known to
// fit before anything is created. Its length, or 0.
size_t uniqueNameTemplate(const char16_t* directory, int32_t units, const char* prefix,
                          size_t more, char* path, size_t capacity) {
  int32_t length = posixPathFromUtf16(directory, units, path, int32_t(capacity));
  if (length <= 0) return 0;
  const bool separator = path[length - 1] != '/';
  const size_t added = (separator ? 1 : 0) + strlen(prefix) + kUniqueLength + more;
  int32_t directoryUnits = 0;
  while (directory[directoryUnits] != 0) ++directoryUnits;
  if (size_t(directoryUnits) + added >= size_t(units) || size_t(length) + added >= capacity) {
    return 0;
  }
  if (separator) path[length++] = '/';
  strcpy(path + length, prefix);
  strcat(path + length, kUnique);
  return strlen(path);
}

}  // namespace

int32_t platformAnsiToUtf16(const uint8_t* text, int32_t length, uint8_t* field, int32_t capacity) {
  int32_t units = length < capacity ? length : capacity;
  for (int32_t i = 0; i < units; ++i) {
    uint8_t byte = text[i];
    char16_t unit = byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : char16_t(byte);
    psdPutUnit(field, i, unit);
  }
  return units < 0 ? 0 : units;
}

int32_t platformUtf16ToAnsi(const uint8_t* field, int32_t length, uint8_t* text, int32_t capacity) {
  int32_t written = 0;
  for (int32_t i = 0; i < length && written < capacity; ++i) {
    char16_t unit = char16_t(field[2 * i] | field[2 * i + 1] << 8);
    uint8_t byte = '?';
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A pair is one character outside the code page; its low half goes too.
      char16_t next = i + 1 < length ? char16_t(field[2 * i + 2] | field[2 * i + 3] << 8) : 0;
      if (next >= 0xDC00 && next <= 0xDFFF) ++i;
    } else if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
      byte = uint8_t(unit);
    } else {
      // The inverse of the reader's table, so that what it reads back is the
      // same character.
      for (int32_t k = 0; k < 32; ++k) {
        if (kWindows1252High[k] == unit) {
          byte = uint8_t(0x80 + k);
          break;
        }
      }
    }
    text[written++] = byte;
  }
  return written;
}

int32_t posixPathFromUtf16(const char16_t* path, int32_t units, char* out, int32_t capacity) {
  int32_t length = 0;
  for (int32_t i = 0;; ++i) {
    if (i >= units) return -1;
    uint32_t code = path[i];
    if (code == 0) break;
    if (code >= 0xD800 && code <= 0xDBFF) {
      const uint32_t low = i + 1 < units ? path[i + 1] : 0;
      if (low < 0xDC00 || low > 0xDFFF) return -1;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return -1;
    }
    const int32_t bytes = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    if (length + bytes >= capacity) return -1;
    if (bytes == 1) {
      out[length++] = char(code);
      continue;
    }
    const uint32_t lead = bytes == 2 ? 0xC0 : bytes == 3 ? 0xE0 : 0xF0;
    out[length++] = char(lead | code >> (6 * (bytes - 1)));
    for (int32_t k = bytes - 2; k >= 0; --k) {
      out[length++] = char(0x80 | ((code >> (6 * k)) & 0x3F));
    }
  }
  if (length >= capacity) return -1;
  out[length] = '\0';
  return length;
}

namespace {

// The reverse of posixPathFromUtf16, for well-formed UTF-8 only, so that the
// kernel spells the result back to the same bytes; the units written, or -1.
int32_t posixPathToUtf16(const char* path, char16_t* out, int32_t units) {
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  int32_t length = 0;
  while (*p != 0) {
    uint32_t code = *p;
    int32_t extra = 0;
    uint32_t smallest = 0;
    if (code >= 0xF0 && code <= 0xF4) {
      extra = 3;
      smallest = 0x10000;
    } else if (code >= 0xE0 && code <= 0xEF) {
      extra = 2;
      smallest = 0x800;
    } else if (code >= 0xC2 && code <= 0xDF) {
      extra = 1;
      smallest = 0x80;
    } else if (code >= 0x80) {
      return -1;
    }
    if (extra != 0) code &= 0x7Fu >> (extra + 1);  // the lead byte's payload
    // A terminator is no continuation byte, so nothing past it is read.
    for (int32_t k = 1; k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) return -1;
      code = code << 6 | (p[k] & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
    p += extra + 1;
    const int32_t needed = code >= 0x10000 ? 2 : 1;
    if (length + needed >= units) return -1;
    if (needed == 2) {
      out[length++] = char16_t(0xD800 + ((code - 0x10000) >> 10));
      out[length++] = char16_t(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out[length++] = char16_t(code);
    }
  }
  if (length >= units) return -1;
  out[length] = 0;
  return length;
}

}  // namespace

int32_t platformTempDirectory(char16_t* directory, int32_t units) {
  // As the C library's own temporary files do: TMPDIR when it names an
  // absolute path, /tmp otherwise; never the environment of a set-user-ID
  // program.
#if defined(__GLIBC__)
  const char* chosen = secure_getenv("TMPDIR");
#else
  const char* chosen = getenv("TMPDIR");
#endif
  if (chosen == nullptr || chosen[0] != '/') chosen = "/tmp";
  size_t length = strlen(chosen);
  while (length > 1 && chosen[length - 1] == '/') --length;
  char trimmed[posixPathBytes(kFileNameUnits)];
  if (length >= sizeof trimmed) return 0;
  memcpy(trimmed, chosen, length);
  trimmed[length] = '\0';
  return posixPathToUtf16(trimmed, directory, units) < 0 ? 0 : 1;
}

int32_t platformCreatePrivateFile(const char16_t* parent, const char* prefix, char16_t* name,
                                  int32_t units) {
  constexpr const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  char path[posixPathBytes(kFileNameUnits) + 16];
  const size_t prefixLength = strlen(prefix);
  // Room for a separator and the file's name inside the directory.
  if (uniqueNameTemplate(parent, units, prefix, 1 + prefixLength + kUniqueLength, path,
                         sizeof path) == 0) {
    return 0;
  }
  // mkdtemp makes the directory with mode 0700 (less what the umask takes)
  // under a name that was free, never through an existing name or link.
  if (mkdtemp(path) == nullptr) return 0;
  const size_t directoryLength = strlen(path);
  // From here on the directory is reached through its descriptor, never its
  // name, which anyone who may write the parent can swap: it must be a
  // directory of ours (not a link, not someone else's put in its place).
  int32_t made = 0;
  int file = -1;
  const int directory = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  if (directory >= 0 && fstat(directory, &info) == 0 && info.st_uid == geteuid() &&
      fchmod(directory, 0700) == 0) {
    path[directoryLength] = '/';
    char* leaf = path + directoryLength + 1;
    strcpy(leaf, prefix);
    for (int attempt = 0; attempt < 100 && file < 0; ++attempt) {
      uint8_t random[kUniqueLength];
      if (getentropy(random, sizeof random) != 0) break;
      for (size_t k = 0; k < kUniqueLength; ++k) {
        leaf[prefixLength + k] = kAlphabet[random[k] % (sizeof kAlphabet - 1)];
      }
      leaf[prefixLength + kUniqueLength] = '\0';
      file = openat(directory, leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (file < 0 && errno != EEXIST) break;
    }
    if (file >= 0) {
      // The file's own mode, whatever the umask.
      if (fchmod(file, 0600) == 0 && posixPathToUtf16(path, name, units) >= 0) made = 1;
      close(file);
      if (made == 0) unlinkat(directory, leaf, 0);
    }
  }
  if (directory >= 0) close(directory);
  if (made == 0) {
    path[directoryLength] = '\0';
    rmdir(path);
  }
  return made;
}

int32_t platformCreateTempFile(const char16_t* directory, const char* prefix, char16_t* name,
                               int32_t units) {
  char path[posixPathBytes(kFileNameUnits) + 8];
  if (uniqueNameTemplate(directory, units, prefix, 0, path, sizeof path) == 0) return 0;
  // mkostemp creates the file exclusively with mode 0600, whatever the
  // umask, and never through a link that someone else left under the name.
  const int descriptor = mkostemp(path, O_CLOEXEC);
  if (descriptor < 0) return 0;
  close(descriptor);
  if (posixPathToUtf16(path, name, units) < 0) {
    unlink(path);
    return 0;
  }
  return 1;
}

int32_t platformDeleteFile(const char16_t* path, int32_t units) {
  char bytes[posixPathBytes(kFileNameUnits)];
  if (posixPathFromUtf16(path, units, bytes, int32_t(sizeof bytes)) < 0) return 0;
  return unlink(bytes) == 0 ? 1 : 0;
}

namespace {

constexpr int32_t kSaveBytes = posixPathBytes(kPlatformSaveUnits);
// As many links as the system itself follows before it gives up.
constexpr int32_t kMaxLinks = 40;
// Of the document's name, the private directory repeats enough to tell
// whose it is and leaves room for the rest in one name of the directory.
constexpr size_t kNameBytesKept = 128;
constexpr const char kSaveSuffix[] = ".save-XXXXXX";  // kUnique after the stem

bool toUtf8(const char16_t* path, char* out) {
  return posixPathFromUtf16(path, kPlatformSaveUnits, out, kSaveBytes) >= 0;
}

bool toUtf16(const char* path, char16_t* out) {
  return posixPathToUtf16(path, out, kPlatformSaveUnits) >= 0;
}

// Bytes of `path` up to and including its last separator; 0 without one.
size_t prefixLength(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? 0 : size_t(slash - path) + 1;
}

// Follows the links at `path`, rewritten in place, to the file they lead
// to, which need not exist: 1 when it exists (`info` describes it), 0 when
// it does not, -1 when it cannot be told or the links do not end.
int32_t followLinks(char* path, struct stat* info) {
  for (int32_t hop = 0; hop <= kMaxLinks; ++hop) {
    if (lstat(path, info) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISLNK(info->st_mode)) return 1;
    char link[kSaveBytes];
    const ssize_t length = readlink(path, link, sizeof link);
    if (length <= 0 || size_t(length) >= sizeof link) return -1;
    link[length] = '\0';
    // A relative link is read from the directory that holds it.
    const size_t prefix = link[0] == '/' ? 0 : prefixLength(path);
    if (prefix + size_t(length) >= sizeof link) return -1;
    memcpy(path + prefix, link, size_t(length) + 1);
  }
  return -1;
}

// A directory that a save made and left empty is taken for abandoned only
// after this long: a running save makes its file there right after the
// directory, and locks the directory in between.
constexpr time_t kEmptyDirectoryAge = 60;

// Removes the private directories of earlier saves of `name` in `parent`
// whose process is gone: a running save holds an exclusive lock on its
// directory from its making to its removal, and the system drops the lock
// with the process, however it ends. Only directories of this user, made
// as mkdtemp makes them, are touched, and only the document's own file in
// them; a directory holding anything else stays.
void removeAbandoned(const char* parent, const char* stem, size_t stemLength, const char* name) {
  DIR* listing = opendir(parent);
  if (listing == nullptr) return;
  const int parentDescriptor = dirfd(listing);
  const time_t now = time(nullptr);
  while (const dirent* entry = readdir(listing)) {
    if (strncmp(entry->d_name, stem, stemLength) != 0 ||
        strlen(entry->d_name) != stemLength + kUniqueLength) {
      continue;
    }
    const int directory =
        openat(parentDescriptor, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) continue;
    struct stat info;
    struct stat document;
    const bool ours = fstat(directory, &info) == 0 && S_ISDIR(info.st_mode) &&
                      info.st_uid == geteuid() && (info.st_mode & 07777) == 0700;
    if (ours && flock(directory, LOCK_EX | LOCK_NB) == 0) {
      const bool holdsDocument = fstatat(directory, name, &document, AT_SYMLINK_NOFOLLOW) == 0;
      if (holdsDocument || now - info.st_mtime > kEmptyDirectoryAge) {
        if (holdsDocument) unlinkat(directory, name, 0);
        unlinkat(parentDescriptor, entry->d_name, AT_REMOVEDIR);
      }
    }
    close(directory);
  }
  closedir(listing);
}

// Whether the document at `path` (its links followed) may be replaced, and
// what the replacement keeps of it. Only a regular file is replaced, and
// only one that could be written in place: the protection of a read-only
// document stays in force.
bool mayReplace(char* path, PlatformSave* save) {
  struct stat info;
  const int32_t exists = followLinks(path, &info);
  if (exists < 0) return false;
  if (exists == 1) {
    if (!S_ISREG(info.st_mode) || faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) return false;
    save->replaces = 1;
    save->mode = uint32_t(info.st_mode & 0777);
    save->owner = uint32_t(info.st_uid);
    save->group = uint32_t(info.st_gid);
  }
  return true;
}

// The save's private directory beside the document at `path`, whose name
// starts at `prefix`: parent/.name.save-XXXXXX, made by mkdtemp and marked
// as in use. `directory` holds its path.
bool makeSaveDirectory(const char* path, size_t prefix, char directory[kSaveBytes],
                       PlatformSave* save) {
  const char* name = path + prefix;
  const size_t nameLength = strlen(name);
  char parent[kSaveBytes];
  if (prefix == 0) {
    strcpy(parent, ".");
  } else {
    memcpy(parent, path, prefix);
    parent[prefix > 1 ? prefix - 1 : 1] = '\0';
  }
  size_t kept = nameLength < kNameBytesKept ? nameLength : kNameBytesKept;
  while (kept > 0 && (uint8_t(name[kept]) & 0xC0) == 0x80) --kept;  // whole characters
  if (prefix + 1 + kept + sizeof kSaveSuffix > kSaveBytes) return false;
  memcpy(directory, path, prefix);
  directory[prefix] = '.';
  memcpy(directory + prefix + 1, name, kept);
  memcpy(directory + prefix + 1 + kept, kSaveSuffix, sizeof kSaveSuffix);
  // The file of the same name goes inside it.
  if (strlen(directory) + 1 + nameLength >= kSaveBytes) return false;
  if (!toUtf16(path, save->target) || !toUtf16(parent, save->parent)) return false;
  removeAbandoned(parent, directory + prefix, 1 + kept + strlen(kSaveSuffix) - kUniqueLength, name);

  // mkdtemp makes the directory exclusively with mode 0700: nobody else can
  // add, rename or remove anything in it, so the name the kernel opens is
  // the file made there and nothing put in its place.
  if (!platformCallAllowed() || mkdtemp(directory) == nullptr) return false;
  save->made = 1;
  // Marks the directory as in use until platformSaveEnd; where the file
  // system has no locks, no later save removes it.
  const int lock = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock >= 0 && flock(lock, LOCK_EX) != 0) {
    close(lock);
    save->lock = -1;
  } else {
    save->lock = lock;
  }
  return true;
}

}  // namespace

int32_t platformSaveBegin(const char16_t* target, int32_t units, PlatformSave* save) {
  memset(save, 0, sizeof *save);
  save->lock = -1;
  char path[kSaveBytes];
  if (posixPathFromUtf16(target, units, path, kSaveBytes) <= 0) return 0;
  if (!mayReplace(path, save)) return 0;
  const size_t prefix = prefixLength(path);
  const char* name = path + prefix;
  const size_t nameLength = strlen(name);
  if (nameLength == 0) return 0;
  char directory[kSaveBytes];
  if (!makeSaveDirectory(path, prefix, directory, save)) return 0;
  const size_t directoryLength = strlen(directory);
  char temporary[kSaveBytes];
  memcpy(temporary, directory, directoryLength);
  temporary[directoryLength] = '/';
  memcpy(temporary + directoryLength + 1, name, nameLength + 1);
  if (!toUtf16(directory, save->directory) || !toUtf16(temporary, save->temporary)) {
    rmdir(directory);
    save->made = 0;
    return 0;
  }
  return 1;
}

int32_t platformSaveCommit(PlatformSave* save) {
  char temporary[kSaveBytes];
  char target[kSaveBytes];
  char parent[kSaveBytes];
  if (!save->made || !toUtf8(save->temporary, temporary) || !toUtf8(save->target, target) ||
      !toUtf8(save->parent, parent)) {
    return 0;
  }
  const int file = platformCallAllowed() ? open(temporary, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (file < 0) return 0;
  bool kept = true;
  if (save->replaces) {
    // The owner and group of the file replaced where the system allows
    // (an administrator's save, a group the user is in); the mode always.
    if (fchown(file, uid_t(save->owner), gid_t(save->group)) != 0 &&
        fchown(file, uid_t(-1), gid_t(save->group)) != 0) {
      // The new document stays the saving user's.
    }
    kept = platformCallAllowed() && fchmod(file, mode_t(save->mode)) == 0;
  }
  const bool flushed = kept && platformCallAllowed() && fsync(file) == 0;
  close(file);
  if (!flushed) return 0;
  if (!platformCallAllowed() || rename(temporary, target) != 0) return 0;
  save->moved = 1;
  // The private directory goes at once, so that a save killed from here on
  // leaves nothing behind.
  char directory[kSaveBytes];
  if (toUtf8(save->directory, directory) && rmdir(directory) == 0) save->made = 0;
  // The rename itself is on the disk once the directory that holds it is.
  const int folder =
      platformCallAllowed() ? open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (folder < 0) return -1;
  const bool synced = platformCallAllowed() && fsync(folder) == 0;
  close(folder);
  return synced ? 1 : -1;
}

void platformSaveEnd(PlatformSave* save) {
  if (save->made) {
    char path[kSaveBytes];
    if (!save->moved && toUtf8(save->temporary, path)) unlink(path);
    if (toUtf8(save->directory, path)) rmdir(path);
    save->made = 0;
  }
  // The lock goes last: no other save may take the directory for abandoned
  // while it still holds the file.
  if (save->lock >= 0) close(int(save->lock));
  save->lock = -1;
}

int32_t platformDeleteFileAndDirectory(const char16_t* path, int32_t units) {
  char bytes[posixPathBytes(kFileNameUnits)];
  if (posixPathFromUtf16(path, units, bytes, int32_t(sizeof bytes)) < 0) return 0;
  const bool fileGone = unlink(bytes) == 0;
  char* slash = strrchr(bytes, '/');
  if (slash == nullptr || slash == bytes) return 0;
  *slash = '\0';
  return rmdir(bytes) == 0 && fileGone ? 1 : 0;
}
