/*
 * Makes, detects and removes links for tests, by Win32 calls on Windows and by raw Linux system
 * calls under Wine. The Wine route first maps a path to its Unix one through a kernel32 export
 * that only Wine has; finding that export is also how the code knows it runs there. Builds that
 * can't issue the system call report failure on that route instead of trying. Apart from real
 * links, a process-wide list of paths and one tag feed a callback that changes the file facts the
 * platform code reports, so a path can look like a reparse point with nothing changed on disk.
 */
#include "links.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/text.h"

namespace testsupport {
namespace {

std::wstring Wide(const std::string& text) {
  // With -1 as the length the count includes the terminator: "abc" gives n = 4. A failed
  // conversion gives 0, and the vector's single zeroed element then makes the result an empty
  // string.
  const int n = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::vector<wchar_t> wide(n > 0 ? n : 1);
  ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), n);
  return wide.data();
}

// Wine's kernel32 maps a Windows path to the Unix one behind it (the last
// component need not exist); the result is freed with HeapFree.
using UnixNameFunction = char*(__cdecl*)(const wchar_t*);

UnixNameFunction WineUnixName() {
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  return kernel32 ? reinterpret_cast<UnixNameFunction>(
                        reinterpret_cast<void*>(::GetProcAddress(kernel32, "wine_get_unix_file_name")))
                  : nullptr;
}

// Sets `unix_name` only when it returns true. False means either that this isn't Wine or that Wine
// has no Unix path for this one.
bool UnixName(const std::string& path, std::string* unix_name) {
  const UnixNameFunction unix_name_of = WineUnixName();
  if (!unix_name_of) return false;
  char* name = unix_name_of(Wide(path).c_str());
  if (!name) return false;
  *unix_name = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return true;
}

// A Wine program runs inside a Linux process, so the Linux system call is one
// instruction away (x86_64 numbering). Returns the result, -errno on failure.
#if defined(__GNUC__) && defined(__x86_64__)
constexpr long long kLinuxUnlink = 87;
constexpr long long kLinuxSymlink = 88;
constexpr long long kLinuxExists = 17;  // EEXIST

// The kernel takes the number in rax and the arguments in rdi and rsi, and answers in rax. The
// instruction itself overwrites rcx and r11, so both are listed as clobbered; "memory" makes the
// compiler store the path strings before the call.
long long LinuxCall(long long number, const char* first, const char* second = nullptr) {
  long long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(first), "S"(second)
                   : "rcx", "r11", "memory");
  return result;
}
// The same with a third argument in rdx. Arguments are plain integers here, so callers cast their
// pointers.
long long LinuxCall3(long long number, long long first, long long second, long long third) {
  long long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(first), "S"(second), "d"(third)
                   : "rcx", "r11", "memory");
  return result;
}
constexpr long long kLinuxOpen = 2;
constexpr long long kLinuxClose = 3;
constexpr long long kLinuxStat = 4;
constexpr long long kLinuxGetdents64 = 217;
constexpr bool kCanCallLinux = true;
#else
// Callers test kCanCallLinux before any call, so on these builds neither the numbers nor the -1
// results below decide anything.
constexpr long long kLinuxUnlink = 0;
constexpr long long kLinuxSymlink = 0;
constexpr long long kLinuxExists = 0;
long long LinuxCall(long long, const char*, const char* = nullptr) { return -1; }
long long LinuxCall3(long long, long long, long long, long long) { return -1; }
constexpr long long kLinuxOpen = 0;
constexpr long long kLinuxClose = 0;
constexpr long long kLinuxStat = 0;
constexpr long long kLinuxGetdents64 = 0;
constexpr bool kCanCallLinux = false;
#endif

}  // namespace

bool RunningUnderWine() { return WineUnixName() != nullptr; }

bool MakeLink(const std::string& link_path, const std::string& target_path) {
  // Read first for two reasons: a missing target is refused on both systems, and Windows needs to
  // know whether the target is a folder.
  const DWORD target = ::GetFileAttributesW(Wide(target_path).c_str());
  if (target == INVALID_FILE_ATTRIBUTES) return false;
  if (RunningUnderWine()) {
    std::string unix_link, unix_target;
    if (!kCanCallLinux || !UnixName(link_path, &unix_link) || !UnixName(target_path, &unix_target)) return false;
    long long result = LinuxCall(kLinuxSymlink, unix_target.c_str(), unix_link.c_str());
    // Wine hides a link whose target is gone, so nothing removed it: a
    // leftover of an earlier run, made again.
    if (result == -kLinuxExists && ::GetFileAttributesW(Wide(link_path).c_str()) == INVALID_FILE_ATTRIBUTES &&
        LinuxCall(kLinuxUnlink, unix_link.c_str()) == 0)
      result = LinuxCall(kLinuxSymlink, unix_target.c_str(), unix_link.c_str());
    return result == 0 && IsLink(link_path);
  }
  const DWORD flags = ((target & FILE_ATTRIBUTE_DIRECTORY) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // The return value alone isn't enough, since a call can report success and create nothing;
  // IsLink looks at what is really there.
  return ::CreateSymbolicLinkW(Wide(link_path).c_str(), Wide(target_path).c_str(), flags) && IsLink(link_path);
}

bool RemoveLink(const std::string& link_path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(link_path).c_str());
  // Refuses real files and folders, so a wrong path costs a test nothing but a false result.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  if (RunningUnderWine()) {
    // RemoveDirectory on a folder link removes Wine's target instead.
    std::string unix_link;
    return kCanCallLinux && UnixName(link_path, &unix_link) && LinuxCall(kLinuxUnlink, unix_link.c_str()) == 0;
  }
  // Windows keeps folder links and file links apart, and each is removed by the call for its kind.
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(Wide(link_path).c_str()) != FALSE
                                                 : ::DeleteFileW(Wide(link_path).c_str()) != FALSE;
}

bool MakeLinkLoop(const std::string& link_path, bool folder) {
  if (RunningUnderWine()) {
    std::string unix_link;
    return kCanCallLinux && UnixName(link_path, &unix_link) &&
           LinuxCall(kLinuxSymlink, unix_link.c_str(), unix_link.c_str()) == 0;
  }
  // There is no target to take the kind from, so the caller names it. A Unix symlink has no kind,
  // which is why the Wine route ignores `folder`.
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  return ::CreateSymbolicLinkW(Wide(link_path).c_str(), Wide(link_path).c_str(), flags) != FALSE;
}

bool RemoveLinkLoop(const std::string& link_path) {
  if (RunningUnderWine()) {
    std::string unix_link;
    return kCanCallLinux && UnixName(link_path, &unix_link) && LinuxCall(kLinuxUnlink, unix_link.c_str()) == 0;
  }
  // The kind isn't known here: RemoveDirectoryW fails on a file link, and DeleteFileW then removes
  // it.
  return ::RemoveDirectoryW(Wide(link_path).c_str()) || ::DeleteFileW(Wide(link_path).c_str());
}

void RemoveHiddenLinks(const std::string& folder) {
  std::string unix_folder;
  if (!kCanCallLinux || !UnixName(folder, &unix_folder)) return;
  constexpr long long kReadOnlyDirectory = 0x10000;  // O_RDONLY | O_DIRECTORY
  constexpr unsigned char kLinkType = 10;      // DT_LNK
  const long long fd = LinuxCall3(kLinuxOpen, reinterpret_cast<long long>(unix_folder.c_str()), kReadOnlyDirectory, 0);
  if (fd < 0) return;
  // Collected first and unlinked after the folder is closed, so that the listing doesn't change
  // while it is being read.
  std::vector<std::string> dangling;
  alignas(8) char entries[8192];
  for (;;) {
    // Each call fills the buffer with whole records; 0 is the end of the folder and a negative
    // result an error, and both end the reading.
    const long long bytes = LinuxCall3(kLinuxGetdents64, fd, reinterpret_cast<long long>(entries), sizeof(entries));
    if (bytes <= 0) break;
    // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
    for (long long offset = 0; offset < bytes;) {
      // The length sits at 8 + 8 = 16, the type at 18 and the name at 19. Records vary in size:
      // lengths of 24 and 32 put the next ones at offsets 24 and 56.
      unsigned short length = 0;
      std::memcpy(&length, entries + offset + 16, sizeof(length));
      const unsigned char type = static_cast<unsigned char>(entries[offset + 18]);
      const std::string path = unix_folder + "/" + (entries + offset + 19);
      alignas(8) char status[256];
      // This call follows the link, so it fails when nothing can be reached behind it; a link that
      // leads to itself counts as dangling too.
      if (type == kLinkType && LinuxCall3(kLinuxStat, reinterpret_cast<long long>(path.c_str()),
                                          reinterpret_cast<long long>(status), 0) < 0)
        dangling.push_back(path);
      offset += length;
    }
  }
  LinuxCall3(kLinuxClose, fd, 0, 0);
  for (const std::string& path : dangling) LinuxCall(kLinuxUnlink, path.c_str());
}

bool IsLink(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

namespace {

DWORD g_tag = 0;
std::vector<std::wstring> g_tagged;  // folded

// Adds the reparse bit to the attributes already read and replaces the tag; facts of paths not in
// the list pass through unchanged.
void TagFacts(const std::string& path, platform::FileFacts* facts) {
  for (const std::wstring& tagged : g_tagged) {
    if (platform::FoldedName(path) != tagged) continue;
    facts->attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    facts->reparse_tag = g_tag;
  }
}

}  // namespace

// Each call replaces the earlier list and tag. Both are filled in before the callback is
// installed, and an empty list takes the callback out again.
void ShowTagged(const std::vector<std::string>& paths, DWORD tag) {
  g_tag = tag;
  g_tagged.clear();
  for (const std::string& path : paths) g_tagged.push_back(platform::FoldedName(path));
  platform::SetFactsSeamForTesting(paths.empty() ? nullptr : TagFacts);
}

}  // namespace testsupport
