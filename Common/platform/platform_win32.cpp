// Operating-system services on Windows: text in the system's ANSI code page,
// temporary files, deletion and saving in place. The media query is in
// platform_media_win32.cpp.
#include "platform.h"

#include <windows.h>
#include <sddl.h>

#include <cstring>
#include <cwchar>

#include "psd.h"

namespace {

// No ANSI character takes more than four bytes (GB18030, UTF-8) or produces
// more UTF-16 units than it has bytes.
constexpr int32_t kMaxCharacterBytes = 4;
constexpr int32_t kMaxUnits = kLayerNameUnits;

char16_t unitAt(const uint8_t* field, int32_t index) {
  return char16_t(field[2 * index] | field[2 * index + 1] << 8);
}

const wchar_t* wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// Whether `path` ends within its buffer.
bool terminated(const char16_t* path, int32_t units) {
  for (int32_t i = 0; i < units; ++i) {
    if (path[i] == 0) return true;
  }
  return false;
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

int32_t platformAnsiToUtf16(const uint8_t* text, int32_t length, uint8_t* field, int32_t capacity) {
  if (capacity > kMaxUnits) capacity = kMaxUnits;
  if (length <= 0 || capacity <= 0) return 0;
  // Converting only as many bytes as can make capacity + 1 characters keeps
  // the output within the local buffer, so the conversion never runs out of
  // room. When the text was cut there, more than capacity units come out,
  // all of whole characters before the cut, and the first capacity of them
  // are kept: never a partial character, whatever the code page.
  constexpr int32_t kMaxBytes = kMaxCharacterBytes * (kMaxUnits + 1);
  wchar_t units[kMaxBytes];
  const int32_t limit = kMaxCharacterBytes * (capacity + 1);
  const int32_t bytes = length < limit ? length : limit;
  int32_t converted = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(text), bytes,
                                          units, kMaxBytes);
  if (converted <= 0) return 0;
  if (converted > capacity) {
    converted = capacity;
    // The two halves of a pair stay together.
    if (isHighSurrogate(char16_t(units[converted - 1]))) --converted;
  }
  for (int32_t i = 0; i < converted; ++i) psdPutUnit(field, i, char16_t(units[i]));
  return converted;
}

int32_t platformUtf16ToAnsi(const uint8_t* field, int32_t length, uint8_t* text, int32_t capacity) {
  // The C runtime's conversion in its current locale (LC_CTYPE, which the
  // host chooses), one character at a time, so that a character is written
  // whole or not at all. A character the locale lacks becomes '?'.
  int32_t written = 0;
  for (int32_t i = 0; i < length && written < capacity; ++i) {
    const char16_t unit = unitAt(field, i);
    char bytes[MB_LEN_MAX];
    int32_t count = -1;
    if (isHighSurrogate(unit)) {
      // The runtime converts single units only; a pair is one character
      // that it cannot write, and its low half goes with it.
      if (i + 1 < length && isLowSurrogate(unitAt(field, i + 1))) ++i;
    } else {
      mbstate_t state{};
      const size_t made = wcrtomb(bytes, wchar_t(unit), &state);
      if (made != size_t(-1) && made > 0 && made <= sizeof bytes) count = int32_t(made);
      // The runtime writes a look-alike for some characters its code page
      // lacks (U+0100 as 'A'); only bytes that read back as the character
      // itself are the character.
      wchar_t back = 0;
      state = mbstate_t{};
      const size_t read = count > 0 ? mbrtowc(&back, bytes, size_t(count), &state) : 0;
      // mbrtowc counts the null character as 0 bytes.
      const bool whole = read == size_t(count) || (read == 0 && unit == 0);
      if (count > 0 && (!whole || back != wchar_t(unit))) count = -1;
    }
    if (count < 0) {
      bytes[0] = '?';
      count = 1;
    }
    if (count > capacity - written) break;
    for (int32_t k = 0; k < count; ++k) text[written++] = uint8_t(bytes[k]);
  }
  return written;
}

int32_t platformTempDirectory(char16_t* directory, int32_t units) {
  wchar_t path[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, path);
  if (length == 0 || length > MAX_PATH) return 0;
  DWORD kept = length;
  // Without its trailing separator, unless that would leave "C:", which
  // names the drive's current directory instead of its root.
  if (kept > 1 && (path[kept - 1] == L'\\' || path[kept - 1] == L'/') && path[kept - 2] != L':') {
    --kept;
  }
  if (units <= 0 || kept >= DWORD(units)) return 0;
  for (DWORD i = 0; i < kept; ++i) directory[i] = char16_t(path[i]);
  directory[kept] = 0;
  return 1;
}

namespace {

// The directory's access list is its own, not inherited from a temporary
// directory that other users may write (as C:\Windows\Temp lets them): one
// entry that gives its owner, the user who makes it, everything on the
// directory and on what is made in it. Built by hand from the well-known
// OWNER RIGHTS identity (S-1-3-4), so that no security library is needed.
struct alignas(4) OwnerOnlyAcl {
  ACL header;
  ACE_HEADER aceHeader;
  ACCESS_MASK mask;
  BYTE sidRevision;
  BYTE sidSubAuthorities;
  BYTE sidAuthority[6];
  DWORD sidSubAuthority;
};
static_assert(sizeof(OwnerOnlyAcl) == sizeof(ACL) + 8 + 12, "one ACE of one SID");

// The access list, the descriptor that points to it and the attributes that
// point to the descriptor, filled in place.
struct OwnerOnly {
  OwnerOnlyAcl acl;
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
};

void makeOwnerOnly(OwnerOnly* security) {
  OwnerOnlyAcl& acl = security->acl;
  acl.header.AclRevision = ACL_REVISION;
  acl.header.AclSize = WORD(sizeof acl);
  acl.header.AceCount = 1;
  acl.aceHeader.AceType = ACCESS_ALLOWED_ACE_TYPE;
  acl.aceHeader.AceFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  acl.aceHeader.AceSize = WORD(sizeof acl - sizeof(ACL));
  acl.mask = FILE_ALL_ACCESS;
  acl.sidRevision = SID_REVISION;
  acl.sidSubAuthorities = 1;
  acl.sidAuthority[5] = 3;    // SECURITY_CREATOR_SID_AUTHORITY
  acl.sidSubAuthority = 4;    // SECURITY_CREATOR_OWNER_RIGHTS_RID
  security->descriptor.Revision = SECURITY_DESCRIPTOR_REVISION;
  security->descriptor.Control = SE_DACL_PRESENT | SE_DACL_PROTECTED;
  security->descriptor.Dacl = &acl.header;
  security->attributes.nLength = sizeof security->attributes;
  security->attributes.lpSecurityDescriptor = &security->descriptor;
}

// A new directory in `parent` named from `prefix`, only its owner's; its
// path in `path` (MAX_PATH units), or false with nothing made.
bool createPrivateDirectory(const char16_t* parent, const char* prefix, wchar_t* path) {
  size_t parentLength = 0;
  while (parent[parentLength] != 0) ++parentLength;
  OwnerOnly security{};
  makeOwnerOnly(&security);

  // Names of the prefix and eight hexadecimal digits; CreateDirectoryW
  // fails on any existing name, so a name someone else has taken is passed
  // over, never entered.
  const size_t prefixLength = strlen(prefix);
  const size_t length = parentLength + 1 + prefixLength + 8;
  if (length >= MAX_PATH) return false;
  for (size_t i = 0; i < parentLength; ++i) path[i] = wchar_t(parent[i]);
  size_t at = parentLength;
  if (at > 0 && path[at - 1] != L'\\' && path[at - 1] != L'/') path[at++] = L'\\';
  for (size_t i = 0; i < prefixLength; ++i) path[at++] = wchar_t(uint8_t(prefix[i]));
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  uint32_t seed = uint32_t(counter.QuadPart) ^ (GetCurrentProcessId() << 16) ^ GetCurrentThreadId();
  for (int attempt = 0; attempt < 64; ++attempt) {
    seed = seed * 1664525u + 1013904223u;
    for (int k = 0; k < 8; ++k) path[at + k] = L"0123456789ABCDEF"[(seed >> (28 - 4 * k)) & 15];
    path[at + 8] = 0;
    if (CreateDirectoryW(path, &security.attributes)) return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

}  // namespace

int32_t platformCreatePrivateFile(const char16_t* parent, const char* prefix, char16_t* name,
                                  int32_t units) {
  if (!terminated(parent, units)) return 0;
  wchar_t directory[MAX_PATH];
  if (!createPrivateDirectory(parent, prefix, directory)) return 0;
  if (platformCreateTempFile(reinterpret_cast<const char16_t*>(directory), prefix, name, units) != 1) {
    RemoveDirectoryW(directory);
    return 0;
  }
  return 1;
}

int32_t platformCreateTempFile(const char16_t* directory, const char* prefix, char16_t* name,
                               int32_t units) {
  if (!terminated(directory, units)) return 0;
  // GetTempFileNameW takes the first three characters of the prefix.
  wchar_t widePrefix[4] = {};
  for (int32_t i = 0; i < 3 && prefix[i] != '\0'; ++i) widePrefix[i] = wchar_t(uint8_t(prefix[i]));
  // Unique number 0: the system picks a name that is not taken and creates
  // the file, so two loads never share a copy.
  wchar_t path[MAX_PATH];
  if (GetTempFileNameW(wide(directory), widePrefix, 0, path) == 0) return 0;
  const size_t length = wcslen(path);
  if (length >= size_t(units)) {
    DeleteFileW(path);
    return 0;
  }
  for (size_t i = 0; i <= length; ++i) name[i] = char16_t(path[i]);
  return 1;
}

int32_t platformDeleteFile(const char16_t* path, int32_t units) {
  if (!terminated(path, units)) return 0;
  return DeleteFileW(wide(path)) ? 1 : 0;
}

namespace {

// Of the document's name, the private directory repeats enough to tell
// whose it is.
constexpr size_t kNameUnitsKept = 128;
constexpr int32_t kDirectoryAttempts = 100;
// Attributes a replacing document takes over from the one it replaces.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// Full control for the directory's owner alone, nothing inherited from the
// directory above: nobody else can add, rename or remove anything in it.
constexpr wchar_t kPrivateDescriptor[] = L"D:P(A;OICI;FA;;;OW)";

bool isSeparator(char16_t unit) { return unit == u'\\' || unit == u'/' || unit == u':'; }

// Appends `count` units of `text` at `*at` within kPlatformSaveUnits.
bool append(char16_t* out, size_t* at, const char16_t* text, size_t count) {
  if (*at + count >= size_t(kPlatformSaveUnits)) return false;
  for (size_t i = 0; i < count; ++i) out[(*at)++] = text[i];
  out[*at] = 0;
  return true;
}

// A save's private directory is .NAME.save-XXXXXXXX: the dot, the kept part
// of the name and these 14 units.
constexpr size_t kSuffixUnits = 14;
// 100-nanosecond units of FILETIME: a minute.
constexpr uint64_t kAbandonedAfter = 60ull * 10000000ull;

uint64_t ticksOf(const FILETIME& time) { return (uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

bool isHexadecimal(wchar_t unit) { return (unit >= L'0' && unit <= L'9') || (unit >= L'a' && unit <= L'f'); }

// Saves of the same document terminated part-way leave their private
// directory. One that no running save holds (a running save keeps a handle
// on its directory that does not share deletion) and that has not changed
// for a minute (which covers the instant between a running save's
// CreateDirectoryW and its handle) is removed with the document's file in
// it; a directory holding anything else stays. Uses the save's temporary and
// directory buffers, which are filled afterwards.
void removeAbandoned(PlatformSave* save, const char16_t* name, size_t nameLength, size_t kept, size_t prefix) {
  size_t at = 0;
  if (!append(save->temporary, &at, save->target, prefix) || !append(save->temporary, &at, u".", 1) ||
      !append(save->temporary, &at, name, kept) || !append(save->temporary, &at, u".save-*", 7)) {
    return;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(wide(save->temporary), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  do {
    const size_t length = wcslen(found.cFileName);
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || length != 1 + kept + kSuffixUnits) continue;
    bool numbered = true;
    for (size_t k = length - 8; k < length; ++k) numbered = numbered && isHexadecimal(found.cFileName[k]);
    if (!numbered || ticksOf(found.ftLastWriteTime) + kAbandonedAfter > ticksOf(now)) continue;
    at = 0;
    if (!append(save->temporary, &at, save->target, prefix) ||
        !append(save->temporary, &at, reinterpret_cast<const char16_t*>(found.cFileName), length)) {
      continue;
    }
    // Opened without sharing only when no running save holds it.
    HANDLE held = CreateFileW(wide(save->temporary), DELETE | FILE_LIST_DIRECTORY, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (held == INVALID_HANDLE_VALUE) continue;
    CloseHandle(held);
    size_t fileAt = 0;
    if (append(save->directory, &fileAt, save->temporary, at) && append(save->directory, &fileAt, u"\\", 1) &&
        append(save->directory, &fileAt, name, nameLength)) {
      DeleteFileW(wide(save->directory));
    }
    RemoveDirectoryW(wide(save->temporary));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  save->temporary[0] = 0;
  save->directory[0] = 0;
}

// Lets go of the mark a running save keeps on its private directory.
void releaseMark(PlatformSave* save) {
  if (save->lock == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(intptr_t(save->lock)));
  save->lock = -1;
}

// Where `target` leads when it names a file through symbolic links: the
// final file's full path in `resolved`, 1. 0 when nothing is at the target or
// the path cannot be had, and the target is taken as it is.
int32_t finalPath(const char16_t* target, char16_t* resolved) {
  // No access asked for: this only follows the links, and a directory
  // opens too (it is refused afterwards).
  HANDLE file = CreateFileW(wide(target), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  const DWORD length = GetFinalPathNameByHandleW(file, reinterpret_cast<wchar_t*>(resolved),
                                                 DWORD(kPlatformSaveUnits), FILE_NAME_NORMALIZED);
  CloseHandle(file);
  return length > 0 && length < DWORD(kPlatformSaveUnits) ? 1 : 0;
}

// The file the save replaces: a symbolic link at `original` is followed, the
// file it leads to is replaced beside it on its own volume, and the link
// stays. Fills save->target and save->parent; `*prefix` is where the name
// starts in the target. False for a target without a name.
bool resolveTarget(const char16_t* original, PlatformSave* save, size_t* prefix) {
  size_t length = 0;
  size_t at = 0;
  if (!finalPath(original, save->target)) {
    while (original[length] != 0) ++length;
    if (!append(save->target, &at, original, length)) return false;
  }
  const char16_t* target = save->target;
  length = wcslen(wide(target));
  size_t start = length;
  while (start > 0 && !isSeparator(target[start - 1])) --start;
  if (start == length) return false;
  *prefix = start;
  at = 0;
  return append(save->parent, &at, target, start);
}

// Only a file that could be written in place is replaced: a read-only
// document stays protected, and a directory or device is no document.
bool mayReplace(PlatformSave* save) {
  const DWORD attributes = GetFileAttributesW(wide(save->target));
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DEVICE)) {
      return false;
    }
    save->replaces = 1;
    save->mode = attributes & kKeptAttributes;
    return true;
  }
  return GetLastError() == ERROR_FILE_NOT_FOUND;
}

// The save's private directory beside the target, marked as in use:
// parent\.name.save-XXXXXXXX. False with nothing made.
bool makeSaveDirectory(PlatformSave* save, size_t prefix) {
  const char16_t* target = save->target;
  const char16_t* name = target + prefix;
  const size_t nameLength = wcslen(wide(name));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateDescriptor, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES security = {sizeof security, descriptor, FALSE};
  const size_t kept = nameLength < kNameUnitsKept ? nameLength : kNameUnitsKept;
  removeAbandoned(save, name, nameLength, kept, prefix);
  LARGE_INTEGER clock;
  QueryPerformanceCounter(&clock);
  uint32_t unique = uint32_t(clock.QuadPart) ^ (uint32_t(GetCurrentProcessId()) << 16);
  for (int32_t attempt = 0; attempt < kDirectoryAttempts && !save->made; ++attempt) {
    // parent\.name.save-XXXXXXXX, XXXXXXXX a number that no other save uses
    // there at the moment: CreateDirectoryW fails on a name that is taken.
    unique = unique * 1103515245u + 12345u;
    char16_t suffix[16] = u".save-";
    for (int32_t k = 0; k < 8; ++k) suffix[6 + k] = u"0123456789abcdef"[(unique >> (28 - 4 * k)) & 15];
    size_t at = 0;
    if (!append(save->directory, &at, target, prefix) || !append(save->directory, &at, u".", 1) ||
        !append(save->directory, &at, name, kept) || !append(save->directory, &at, suffix, 14)) {
      break;
    }
    if (!platformCallAllowed()) break;
    if (CreateDirectoryW(wide(save->directory), &security)) {
      save->made = 1;
      // The mark of a running save: a handle that does not share deletion.
      HANDLE mark = CreateFileW(wide(save->directory), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (mark != INVALID_HANDLE_VALUE) save->lock = int64_t(reinterpret_cast<intptr_t>(mark));
    } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  LocalFree(descriptor);
  return save->made != 0;
}

}  // namespace

int32_t platformSaveBegin(const char16_t* original, int32_t units, PlatformSave* save) {
  ZeroMemory(save, sizeof *save);
  save->lock = -1;
  if (!terminated(original, units)) return 0;
  size_t prefix = 0;
  if (!resolveTarget(original, save, &prefix) || !mayReplace(save)) return 0;
  if (!makeSaveDirectory(save, prefix)) return 0;
  const char16_t* name = save->target + prefix;
  size_t at = 0;
  if (!append(save->temporary, &at, save->directory, wcslen(wide(save->directory))) ||
      !append(save->temporary, &at, u"\\", 1) || !append(save->temporary, &at, name, wcslen(wide(name)))) {
    releaseMark(save);
    RemoveDirectoryW(wide(save->directory));
    save->made = 0;
    return 0;
  }
  return 1;
}

int32_t platformSaveCommit(PlatformSave* save) {
  if (!save->made) return 0;
  HANDLE file = platformCallAllowed()
                    ? CreateFileW(wide(save->temporary), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                    : INVALID_HANDLE_VALUE;
  if (file == INVALID_HANDLE_VALUE) return 0;
  const bool flushed = platformCallAllowed() && FlushFileBuffers(file);
  CloseHandle(file);
  if (!flushed) return 0;
  if (save->replaces && save->mode != 0 &&
      (!platformCallAllowed() || !SetFileAttributesW(wide(save->temporary), save->mode))) {
    return 0;
  }
  // Write-through: the call returns once the move is on the disk.
  if (!platformCallAllowed() ||
      !MoveFileExW(wide(save->temporary), wide(save->target),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  save->moved = 1;
  releaseMark(save);
  if (RemoveDirectoryW(wide(save->directory))) save->made = 0;
  return 1;
}

void platformSaveEnd(PlatformSave* save) {
  if (!save->made) return;
  if (!save->moved) DeleteFileW(wide(save->temporary));
  releaseMark(save);
  RemoveDirectoryW(wide(save->directory));
  save->made = 0;
}

int32_t platformDeleteFileAndDirectory(const char16_t* path, int32_t units) {
  if (!terminated(path, units)) return 0;
  const bool fileGone = DeleteFileW(wide(path)) != 0;
  wchar_t directory[MAX_PATH];
  size_t length = wcslen(wide(path));
  if (length >= MAX_PATH) return 0;
  wmemcpy(directory, wide(path), length + 1);
  while (length > 0 && directory[length - 1] != L'\\' && directory[length - 1] != L'/') --length;
  if (length <= 1) return 0;
  directory[length - 1] = 0;
  return RemoveDirectoryW(directory) && fileGone ? 1 : 0;
}
