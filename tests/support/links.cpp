#include "links.h"

#include <windows.h>

#include <vector>

namespace testsupport {
namespace {

std::wstring Wide(const std::string& text) {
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
// instruction away (x86_64 numbering). Returns 0 or -errno.
#if defined(__GNUC__) && defined(__x86_64__)
constexpr long kLinuxUnlink = 87;
constexpr long kLinuxSymlink = 88;
constexpr long kLinuxExists = 17;  // EEXIST

long LinuxCall(long number, const char* first, const char* second = nullptr) {
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(first), "S"(second)
                   : "rcx", "r11", "memory");
  return result;
}
constexpr bool kCanCallLinux = true;
#else
constexpr long kLinuxUnlink = 0;
constexpr long kLinuxSymlink = 0;
constexpr long kLinuxExists = 0;
long LinuxCall(long, const char*, const char* = nullptr) { return -1; }
constexpr bool kCanCallLinux = false;
#endif

}  // namespace

bool RunningUnderWine() { return WineUnixName() != nullptr; }

bool MakeLink(const std::string& link_path, const std::string& target_path) {
  const DWORD target = ::GetFileAttributesW(Wide(target_path).c_str());
  if (target == INVALID_FILE_ATTRIBUTES) return false;
  if (RunningUnderWine()) {
    std::string unix_link, unix_target;
    if (!kCanCallLinux || !UnixName(link_path, &unix_link) || !UnixName(target_path, &unix_target)) return false;
    long result = LinuxCall(kLinuxSymlink, unix_target.c_str(), unix_link.c_str());
    // Wine hides a link whose target is gone, so nothing removed it: a
    // leftover of an earlier run, made again.
    if (result == -kLinuxExists && ::GetFileAttributesW(Wide(link_path).c_str()) == INVALID_FILE_ATTRIBUTES &&
        LinuxCall(kLinuxUnlink, unix_link.c_str()) == 0)
      result = LinuxCall(kLinuxSymlink, unix_target.c_str(), unix_link.c_str());
    return result == 0 && IsLink(link_path);
  }
  const DWORD flags = ((target & FILE_ATTRIBUTE_DIRECTORY) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  return ::CreateSymbolicLinkW(Wide(link_path).c_str(), Wide(target_path).c_str(), flags) && IsLink(link_path);
}

bool RemoveLink(const std::string& link_path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(link_path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  if (RunningUnderWine()) {
    // RemoveDirectory on a folder link removes Wine's target instead.
    std::string unix_link;
    return kCanCallLinux && UnixName(link_path, &unix_link) && LinuxCall(kLinuxUnlink, unix_link.c_str()) == 0;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(Wide(link_path).c_str()) != FALSE
                                                 : ::DeleteFileW(Wide(link_path).c_str()) != FALSE;
}

bool IsLink(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace testsupport
