// The few operating-system services the filter uses directly.
#pragma once

#include <cstdint>

// Converts `length` bytes of text in the system's ANSI code page to UTF-16
// units written little-endian into `field`, at most `capacity` units and
// never a partial character; returns the units written.
int32_t platformAnsiToUtf16(const uint8_t* text, int32_t length, uint8_t* field, int32_t capacity);
// Converts `length` UTF-16 units (little-endian in `field`) to text in the
// system's ANSI code page, at most `capacity` bytes; a character that needs
// more room than is left, or that the code page lacks, is never split: it
// ends the text or becomes '?'. Returns the bytes written.
int32_t platformUtf16ToAnsi(const uint8_t* field, int32_t length, uint8_t* text, int32_t capacity);

// Paths below are NUL-terminated UTF-16 within buffers of `units` units; a
// path without a terminator inside its buffer names no file.

// Media of the drive that holds `path`: fixed disk, any other kind, or no
// answer when the system cannot tell.
constexpr int32_t kPlatformMediaFixed = 12;
constexpr int32_t kPlatformMediaOther = 11;
constexpr int32_t kPlatformMediaUnknown = -7;
int32_t platformMediaType(const char16_t* path, int32_t units);

// The directory for temporary files, without a trailing separator; 1, or 0
// when it cannot be named in `units` units.
int32_t platformTempDirectory(char16_t* directory, int32_t units);
// Creates a new directory in `parent` that only its owner may enter, list or
// change, and in it a new, empty file that only its owner may read or
// write, both named uniquely from `prefix` and never through an existing
// name or link, and writes the file's path into `name`; 1, or 0 with
// nothing left behind. The copy of a document lies there out of reach of
// anyone else who may write the shared temporary directory.
int32_t platformCreatePrivateFile(const char16_t* parent, const char* prefix, char16_t* name,
                                  int32_t units);
// Creates a new, empty file in `directory` that only its owner may read or
// write, with a unique name that begins with `prefix`, and writes its path
// into `name`; 1, or 0 with nothing created.
int32_t platformCreateTempFile(const char16_t* directory, const char* prefix, char16_t* name,
                               int32_t units);
// 1 when the file is gone.
int32_t platformDeleteFile(const char16_t* path, int32_t units);

// Saving in place. The new document is written into a file of a private
// directory made beside the file it replaces, and that file is moved over
// the target only once it is complete and on the disk, so that a failure at
// any point leaves the earlier document as it was.
//
// Paths of a save are NUL-terminated UTF-16 of at most kPlatformSaveUnits
// units, terminator included.
constexpr int32_t kPlatformSaveUnits = 2048;

struct PlatformSave {
  char16_t temporary[kPlatformSaveUnits];  // the file the filter writes
  // The platform's own: the file replaced (where a link at the target
  // leads), its directory, the private directory, and what is kept of the
  // file replaced.
  char16_t target[kPlatformSaveUnits];
  char16_t parent[kPlatformSaveUnits];
  char16_t directory[kPlatformSaveUnits];
  int32_t replaces;  // 1 when a file is there to be replaced
  uint32_t mode;     // its permission bits (POSIX) or attributes (Windows)
  uint32_t owner;
  uint32_t group;
  int32_t made;      // 1 while the private directory exists
  int32_t moved;     // 1 once the temporary file is the target
  int64_t lock;      // what marks the private directory as in use, or -1
};

// Fills `save` for `target` (a buffer of `units` units) and makes the
// private directory beside the file that will be replaced: the target
// itself, or the file that a symbolic link at the target leads to. A target
// that exists but is no regular file, or that cannot be written, and a
// directory where nothing can be made, are refused here. 1, or 0 with
// nothing made. It first removes the private directories that saves of
// the same document killed part-way left there: those that no running save
// holds (POSIX: where the file system has locks).
int32_t platformSaveBegin(const char16_t* target, int32_t units, PlatformSave* save);
// Flushes the temporary file to the disk, gives it what is kept of the file
// it replaces, moves it over that file and flushes the directory. 1 when the
// new document is in place; 0 when it is not, the target as it was; -1 when
// it is in place but the directory could not be flushed.
int32_t platformSaveCommit(PlatformSave* save);
// Removes what is left of a save: the temporary file unless it was moved,
// and the private directory.
void platformSaveEnd(PlatformSave* save);

// Whether the next system call of a save may go ahead. The library's answer
// is always yes (platform_calls.cpp); the filter's tests link a double that
// asks the host kernel's fault budget, so that each call can be made to fail.
int32_t platformCallAllowed();

// Deletes the file `path`, then the directory that holds it (as
// platformCreatePrivateFile makes them); 1 when both are gone.
int32_t platformDeleteFileAndDirectory(const char16_t* path, int32_t units);
