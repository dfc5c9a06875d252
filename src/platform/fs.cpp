#include "platform/fs.h"

#include <cstring>

#include "platform/scoped.h"
#include "platform/text.h"

namespace platform {
namespace {

// The literal lengths 4 and 8 in ExtendedPath and FullPath are the character counts of these two
// prefixes and must change with them.
constexpr wchar_t kExtendedPrefix[] = L"\\\\?\\";
constexpr wchar_t kExtendedUncPrefix[] = L"\\\\?\\UNC\\";

// Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 0
// give 4294967296.
std::uint64_t Combine(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

// Must wrap the system call directly: the caller's temporary strings are then still alive, so none
// of their destructors can disturb the last error before it is read.
DWORD Result(BOOL ok) { return ok ? ERROR_SUCCESS : ::GetLastError(); }

// Takes off one backslash at most: "C:\a\" becomes "C:\a".
std::string WithoutTrailingBackslash(std::string path) {
  if (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// Shared by the whole process and read without a lock.
FactsSeam g_facts_seam = nullptr;

std::string g_denied;
bool g_denied_reads_allowed = false;

// The test seam's answer for `path`: access denied, or none.
bool Denied(const std::string& path, bool read) {
  if (g_denied.empty() || (read && g_denied_reads_allowed)) return false;
  const std::string bare = WithoutTrailingBackslash(path);
  return SameName(bare, g_denied) || IsBelow(bare, g_denied + "\\");
}

// A listing gives a reparse point's tag in dwReserved0.
FileFacts FactsOf(const WIN32_FIND_DATAW& data) {
  // dwReserved0 has a meaning only when the reparse attribute is set, so other entries get tag 0.
  return {data.dwFileAttributes, Combine(data.nFileSizeHigh, data.nFileSizeLow),
          Combine(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime),
          (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0};
}

// The tag of the reparse point at `path`, read from a listing of it alone; 0 when it can't be.
DWORD ReparseTagOf(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  // A failed lookup ends as tag 0, which FileFacts::IsLink counts as a link, so a reparse point
  // that can't be identified is not entered.
  ScopedFindHandle find(::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  return find && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
}

}  // namespace

void SetFactsSeamForTesting(FactsSeam seam) { g_facts_seam = seam; }

void SetDeniedForTesting(const std::string& folder, bool reads_allowed) {
  g_denied = WithoutTrailingBackslash(folder);
  g_denied_reads_allowed = reads_allowed;
}

// "C:\a" becomes "\\?\C:\a", and "\\server\share" becomes "\\?\UNC\server\share". Forward slashes
// are not recognised, so "C:/a" passes through without a prefix.
std::wstring ExtendedPath(const std::string& path) {
  const std::wstring wide = Utf8ToWide(path);
  // Tested before the network form, because an extended path begins with two backslashes as well
  // and would get a second prefix.
  if (wide.compare(0, 4, kExtendedPrefix) == 0) return wide;
  if (wide.compare(0, 2, L"\\\\") == 0) return kExtendedUncPrefix + wide.substr(2);
  if (wide.size() >= 3 && wide[1] == L':' && wide[2] == L'\\') return kExtendedPrefix + wide;
  return wide;  // not absolute: left to the system's own rules
}

std::string FullPath(const std::string& path) {
  if (path.empty()) return path;
  std::wstring wide = Utf8ToWide(path);
  // The longer prefix goes first, as it also starts with the shorter one. "\\?\UNC\server\a"
  // becomes "\\server\a".
  if (wide.compare(0, 8, kExtendedUncPrefix) == 0) {
    wide = L"\\\\" + wide.substr(8);
  } else if (wide.compare(0, 4, kExtendedPrefix) == 0) {
    wide = wide.substr(4);
  }
  // Called with no buffer, it returns the size including the final NUL; the second call returns
  // the length without it. For "C:\a" that is 5, then 4.
  const DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  const DWORD length = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  // A length that no longer fits means the answer grew between the two calls, as when the current
  // folder changes; the path then goes back as it came.
  if (length == 0 || length >= size) return path;
  full.resize(length);
  if (path.back() == '\\' && full.back() != L'\\') full += L'\\';
  return WideToUtf8(full);
}

Presence Probe(const std::string& path, FileFacts* facts, DWORD* error) {
  if (Denied(path, true)) {
    if (error) *error = ERROR_ACCESS_DENIED;
    return Presence::kUnknown;
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  const std::wstring wide = ExtendedPath(WithoutTrailingBackslash(path));
  if (::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    FileFacts found = {data.dwFileAttributes, Combine(data.nFileSizeHigh, data.nFileSizeLow),
                       Combine(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime)};
    if (found.attributes & FILE_ATTRIBUTE_REPARSE_POINT) found.reparse_tag = ReparseTagOf(wide);
    if (g_facts_seam) g_facts_seam(WithoutTrailingBackslash(path), &found);
    if (facts) *facts = found;
    if (found.IsLink()) return Presence::kLink;
    return found.IsFolder() ? Presence::kFolder : Presence::kFile;
  }
  const DWORD reason = ::GetLastError();
  if (reason == ERROR_FILE_NOT_FOUND || reason == ERROR_PATH_NOT_FOUND) return Presence::kAbsent;
  if (error) *error = reason;
  return Presence::kUnknown;
}

bool IsReachable(const std::string& path, DWORD* error) {
  if (Denied(path, true)) {
    if (error) *error = ERROR_ACCESS_DENIED;
    return false;
  }
  ScopedHandle opened(::CreateFileW(ExtendedPath(WithoutTrailingBackslash(path)).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!opened && error) *error = ::GetLastError();
  return opened.valid();
}

bool VolumeSerialOf(const std::string& path, DWORD* serial) {
  ScopedHandle opened(::CreateFileW(ExtendedPath(WithoutTrailingBackslash(path)).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!opened || !::GetFileInformationByHandle(opened.get(), &info)) return false;
  *serial = info.dwVolumeSerialNumber;
  return true;
}

std::uint64_t SystemTimeNow() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return Combine(now.dwHighDateTime, now.dwLowDateTime);
}

DWORD ListFolder(const std::string& folder, const std::function<void(const std::string&, const FileFacts&)>& visit) {
  if (Denied(folder, true)) return ERROR_ACCESS_DENIED;
  WIN32_FIND_DATAW data;
  // The basic information and large fetches: no short names, fewer calls.
  ScopedFindHandle find(::FindFirstFileExW(ExtendedPath(folder + "*").c_str(), FindExInfoBasic, &data,
                                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (!find) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;  // an empty root has no "." to find
  }
  do {
    const wchar_t* name = data.cFileName;
    if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) continue;
    const std::string utf8 = WideToUtf8(name);
    FileFacts facts = FactsOf(data);
    if (g_facts_seam) g_facts_seam(folder + utf8, &facts);
    visit(utf8, facts);
  } while (::FindNextFileW(find.get(), &data));
  const DWORD error = ::GetLastError();
  return error == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : error;
}

DWORD WalkTree(const std::string& folder, const std::function<bool(const std::string&, const FileFacts&)>& visit,
               const std::function<void(const std::string&)>& leave) {
  DWORD first_error = ERROR_SUCCESS;
  // A std::function rather than a plain lambda, so that the body can call itself by name.
  std::function<void(const std::string&)> walk = [&](const std::string& relative) {
    std::vector<std::string> folders;
    const DWORD error = ListFolder(folder + relative, [&](const std::string& name, const FileFacts& facts) {
      const std::string path = relative + name;
      // Returning true for a file or a link has no effect, as IsFolder is false for both.
      if (visit(path, facts) && facts.IsFolder()) folders.push_back(path + "\\");
    });
    // The walk goes on after a failed listing, so the result may be an error though the other
    // folders were visited.
    if (error != ERROR_SUCCESS && first_error == ERROR_SUCCESS) first_error = error;
    // Entered once the listing is closed: a deep tree holds one find handle at a time.
    for (const std::string& sub : folders) {
      walk(sub);
      // Without its backslash the path matches the one `visit` got. For a folder "a" holding "b",
      // the calls are visit "a", visit "a\b", leave "a".
      if (leave) leave(sub.substr(0, sub.size() - 1));
    }
  };
  // The top folder itself gets neither `visit` nor `leave`.
  walk("");
  return first_error;
}

DWORD Rename(const std::string& from, const std::string& to, DWORD flags) {
  if (Denied(from, false) || Denied(to, false)) return ERROR_ACCESS_DENIED;
  return Result(::MoveFileExW(ExtendedPath(from).c_str(), ExtendedPath(to).c_str(), flags));
}

DWORD MakeHardLink(const std::string& link, const std::string& existing) {
  if (Denied(link, false) || Denied(existing, true)) return ERROR_ACCESS_DENIED;
  return Result(::CreateHardLinkW(ExtendedPath(link).c_str(), ExtendedPath(existing).c_str(), nullptr));
}

DWORD FileIndexOf(const std::string& path, std::uint64_t* index, DWORD* volume) {
  if (Denied(path, true)) return ERROR_ACCESS_DENIED;
  // No access asked: nothing of Orbelin's that opens the file meanwhile is refused.
  const ScopedHandle file(::CreateFileW(ExtendedPath(WithoutTrailingBackslash(path)).c_str(), 0,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return ::GetLastError();
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.get(), &info)) return ::GetLastError();
  *index = Combine(info.nFileIndexHigh, info.nFileIndexLow);
  *volume = info.dwVolumeSerialNumber;
  return ERROR_SUCCESS;
}

DWORD ListFileIndexes(const std::string& folder, DWORD* volume,
                      const std::function<void(const std::string& name, std::uint64_t index)>& visit) {
  if (Denied(folder, true)) return ERROR_ACCESS_DENIED;
  const ScopedHandle listed(::CreateFileW(ExtendedPath(WithoutTrailingBackslash(folder)).c_str(), FILE_LIST_DIRECTORY,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!listed.valid()) return ::GetLastError();
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(listed.get(), &info)) return ::GetLastError();
  *volume = info.dwVolumeSerialNumber;
  std::vector<LONGLONG> buffer(8 * 1024);  // 64 KB, aligned as the entries need
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;; kind = FileIdBothDirectoryInfo) {
    if (!::GetFileInformationByHandleEx(listed.get(), kind, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
      const DWORD error = ::GetLastError();
      return error == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : error;
    }
    for (auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data());;
         entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<const char*>(entry) +
                                                                entry->NextEntryOffset)) {
      const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") visit(WideToUtf8(name), static_cast<std::uint64_t>(entry->FileId.QuadPart));
      if (entry->NextEntryOffset == 0) break;
    }
  }
}

DWORD MakeFolder(const std::string& path) {
  if (Denied(path, false)) return ERROR_ACCESS_DENIED;
  const std::string folder = WithoutTrailingBackslash(path);
  if (::CreateDirectoryW(ExtendedPath(folder).c_str(), nullptr)) return ERROR_SUCCESS;
  const DWORD error = ::GetLastError();
  return error == ERROR_ALREADY_EXISTS && Probe(folder) == Presence::kFolder ? DWORD{ERROR_SUCCESS} : error;
}

DWORD RemoveEmptyFolder(const std::string& path, bool even_read_only) {
  if (Denied(path, false)) return ERROR_ACCESS_DENIED;
  const std::string folder = WithoutTrailingBackslash(path);
  DWORD error = ERROR_SUCCESS;
  FileFacts facts;
  switch (Probe(folder, &facts, &error)) {
    case Presence::kAbsent:
      return ERROR_PATH_NOT_FOUND;
    case Presence::kFolder: {
      const std::wstring wide = ExtendedPath(folder);
      if (::RemoveDirectoryW(wide.c_str())) return ERROR_SUCCESS;
      error = ::GetLastError();
      if (error != ERROR_ACCESS_DENIED || !even_read_only || !(facts.attributes & FILE_ATTRIBUTE_READONLY)) return error;
      ::SetFileAttributesW(wide.c_str(), facts.attributes & ~FILE_ATTRIBUTE_READONLY);
      if (::RemoveDirectoryW(wide.c_str())) return ERROR_SUCCESS;
      error = ::GetLastError();
      ::SetFileAttributesW(wide.c_str(), facts.attributes);  // it stays: as it was
      return error;
    }
    case Presence::kUnknown:
      return error;
    default:
      return ERROR_DIRECTORY;  // a file or a link: not a folder of ours to remove
  }
}

DWORD DeleteFileOnly(const std::string& path) {
  if (Denied(path, false)) return ERROR_ACCESS_DENIED;
  const std::wstring wide = ExtendedPath(path);
  if (::DeleteFileW(wide.c_str())) return ERROR_SUCCESS;
  const DWORD error = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) || !(attributes & FILE_ATTRIBUTE_READONLY))
    return error;
  ::SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  return Result(::DeleteFileW(wide.c_str()));
}

DWORD RemoveLinkItself(const std::string& path) {
  if (Denied(path, false)) return ERROR_ACCESS_DENIED;
  ScopedHandle link(::CreateFileW(ExtendedPath(WithoutTrailingBackslash(path)).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!link) return ::GetLastError();
  FILE_ATTRIBUTE_TAG_INFO opened = {};
  if (!::GetFileInformationByHandleEx(link.get(), FileAttributeTagInfo, &opened, sizeof(opened)))
    return ::GetLastError();
  if (!(opened.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return ERROR_NOT_A_REPARSE_POINT;
  FILE_DISPOSITION_INFO disposition = {TRUE};
  return Result(::SetFileInformationByHandle(link.get(), FileDispositionInfo, &disposition, sizeof(disposition)));
}

DWORD WriteFlushed(const std::string& path, const std::string& content) {
  if (Denied(path, false)) return ERROR_ACCESS_DENIED;
  const std::wstring wide = ExtendedPath(path);
  DWORD error = ERROR_SUCCESS;
  {
    ScopedHandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
    if (!file) return ::GetLastError();
    DWORD written = 0;
    if (!::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
        !::FlushFileBuffers(file.get()))
      error = ::GetLastError();
  }
  if (error != ERROR_SUCCESS) ::DeleteFileW(wide.c_str());
  return error;
}

DWORD FlushToDisk(const std::string& path) {
  if (Denied(path, false)) return ERROR_ACCESS_DENIED;
  const std::wstring wide = ExtendedPath(WithoutTrailingBackslash(path));
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if (read_only && !::SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) return ::GetLastError();
  DWORD error = ERROR_SUCCESS;
  {
    ScopedHandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
    error = file ? Result(::FlushFileBuffers(file.get())) : ::GetLastError();
  }
  if (read_only && !::SetFileAttributesW(wide.c_str(), attributes) && error == ERROR_SUCCESS) error = ::GetLastError();
  return error;
}

bool FileSystemNameOf(const std::string& path, std::string* name) {
  ScopedHandle handle(::CreateFileW(ExtendedPath(WithoutTrailingBackslash(path)).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  wchar_t system_name[MAX_PATH + 1] = {};
  if (!handle ||
      !::GetVolumeInformationByHandleW(handle.get(), nullptr, 0, nullptr, nullptr, nullptr, system_name, MAX_PATH + 1))
    return false;
  *name = WideToUtf8(system_name);
  return true;
}

namespace {

// Kept apart from CopyWriteThrough so that both handles are closed on every return, before the
// target is deleted or given its attributes.
DWORD CopyContent(const std::wstring& from, const std::wstring& to, std::vector<char>* buffer,
                  const std::function<void(std::uint64_t)>& copied, DWORD* attributes) {
  constexpr DWORD kBlock = 1 << 20;
  // Sharing only reads keeps writers out while the copy runs, and makes the open fail if one is
  // already there.
  ScopedHandle in(::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in) return ::GetLastError();
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!::GetFileInformationByHandle(in.get(), &info)) return ::GetLastError();
  *attributes = info.dwFileAttributes &
                (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
  ScopedHandle out(::CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!out) return ::GetLastError();
  LARGE_INTEGER size;
  size.QuadPart = static_cast<LONGLONG>(Combine(info.nFileSizeHigh, info.nFileSizeLow));
  // Moving to the final size and ending the file there reserves the space, so a 5 GB file fails
  // here on a disk with 3 GB free. The position must then return to 0.
  if (!::SetFilePointerEx(out.get(), size, nullptr, FILE_BEGIN) || !::SetEndOfFile(out.get())) return ::GetLastError();
  LARGE_INTEGER zero = {};
  if (!::SetFilePointerEx(out.get(), zero, nullptr, FILE_BEGIN)) return ::GetLastError();
  // Grown once to 1 MB; a caller that passes the same buffer for many files pays for it once.
  if (buffer->size() < kBlock) buffer->resize(kBlock);
  std::uint64_t total = 0;
  for (;;) {
    DWORD read = 0, written = 0;
    if (!::ReadFile(in.get(), buffer->data(), kBlock, &read, nullptr)) return ::GetLastError();
    if (read == 0) break;
    if (!::WriteFile(out.get(), buffer->data(), read, &written, nullptr)) return ::GetLastError();
    if (written != read) return ERROR_DISK_FULL;
    total += read;
    // Gets the size of this block, not the running total.
    if (copied) copied(read);
  }
  if (total != static_cast<std::uint64_t>(size.QuadPart)) return ERROR_HANDLE_EOF;  // changed meanwhile
  // The time is set after the last write, since writing would update it again.
  if (!::SetFileTime(out.get(), nullptr, nullptr, &info.ftLastWriteTime) || !::FlushFileBuffers(out.get()))
    return ::GetLastError();
  return ERROR_SUCCESS;
}

}  // namespace

DWORD CopyWriteThrough(const std::string& from, const std::string& to, std::vector<char>* buffer,
                       const std::function<void(std::uint64_t)>& copied) {
  if (Denied(from, true) || Denied(to, false)) return ERROR_ACCESS_DENIED;
  const std::wstring target = ExtendedPath(to);
  DWORD attributes = 0;
  const DWORD error = CopyContent(ExtendedPath(from), target, buffer, copied, &attributes);
  if (error != ERROR_SUCCESS) {
    if (error != ERROR_FILE_EXISTS) ::DeleteFileW(target.c_str());
    return error;
  }
  ::SetFileAttributesW(target.c_str(), attributes);
  return ERROR_SUCCESS;
}

DWORD ReadWholeFile(const std::string& path, std::string* content) {
  if (Denied(path, true)) return ERROR_ACCESS_DENIED;
  ScopedHandle file(::CreateFileW(ExtendedPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return ::GetLastError();
  content->clear();
  char buffer[65536];
  DWORD read = 0;
  for (;;) {
    if (!::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr)) return ::GetLastError();
    if (read == 0) return ERROR_SUCCESS;
    content->append(buffer, read);
  }
}

bool SameContent(const std::string& a, const std::string& b) {
  FileFacts fa, fb;
  if (Probe(a, &fa) != Presence::kFile || Probe(b, &fb) != Presence::kFile || fa.size != fb.size) return false;
  const auto open = [](const std::string& path) {
    return ::CreateFileW(ExtendedPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  };
  ScopedHandle ha(open(a)), hb(open(b));
  if (!ha || !hb) return false;
  std::vector<char> ba(65536), bb(65536);
  for (;;) {
    DWORD ra = 0, rb = 0;
    if (!::ReadFile(ha.get(), ba.data(), static_cast<DWORD>(ba.size()), &ra, nullptr) ||
        !::ReadFile(hb.get(), bb.data(), static_cast<DWORD>(bb.size()), &rb, nullptr) || ra != rb)
      return false;
    if (ra == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), ra) != 0) return false;
  }
}

bool IsNameWin32WouldChange(const std::string& name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') return true;
  // Device names are devices in every folder, whatever follows a dot.
  std::string base = AsciiUpperCase(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  // Compared with the name up to its first dot, upper-cased and without trailing spaces: "nul
  // .txt" is cut to "nul ", becomes "NUL" and matches.
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : kDevices)
    if (base == device) return true;
  // "com1.log" is caught; "COM0" fails the digit range and "COM10" the length.
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
         base[3] <= '9';
}

}  // namespace platform
