#include "program/runlog.h"

#include <windows.h>

#include <cstdio>

#include "platform/scoped.h"
#include "platform/text.h"

namespace runlog {
namespace {

// Set by Open before any other thread starts, reset by Close after they end.
platform::ScopedHandle g_log;
ULONGLONG g_start_tick = 0;

// "major.minor.build.revision" from the exe's version resource; "?" without one.
std::string ProgramVersion() {
  HMODULE exe = ::GetModuleHandleA(nullptr);
  HRSRC resource = ::FindResourceA(exe, MAKEINTRESOURCEA(VS_VERSION_INFO), MAKEINTRESOURCEA(16));  // RT_VERSION
  HGLOBAL loaded = resource ? ::LoadResource(exe, resource) : nullptr;
  const BYTE* data = loaded ? static_cast<const BYTE*>(::LockResource(loaded)) : nullptr;
  const DWORD size = resource ? ::SizeofResource(exe, resource) : 0;
  // The fixed part follows the header's key, 32-bit aligned, and starts with its signature.
  for (DWORD offset = 0; data && offset + sizeof(VS_FIXEDFILEINFO) <= size; offset += 4) {
    VS_FIXEDFILEINFO info;
    ::memcpy(&info, data + offset, sizeof(info));
    if (info.dwSignature != VS_FFI_SIGNATURE) continue;
    char text[64];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", HIWORD(info.dwFileVersionMS), LOWORD(info.dwFileVersionMS),
                  HIWORD(info.dwFileVersionLS), LOWORD(info.dwFileVersionLS));
    return text;
  }
  return "?";
}

void Append(const std::string& utf8) {
  if (!g_log) return;
  DWORD written = 0;
  ::WriteFile(g_log.get(), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

}  // namespace

void Open(const std::string& temp_folder) {
  g_start_tick = ::GetTickCount64();
  const std::string path = temp_folder + kFileName;
  WIN32_FILE_ATTRIBUTE_DATA existing;
  if (::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &existing) &&
      !(existing.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
      ((static_cast<unsigned long long>(existing.nFileSizeHigh) << 32) | existing.nFileSizeLow) > kRotateBytes &&
      !::MoveFileExA(path.c_str(), (path + ".1").c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // The older log is held open (a viewer, say): start afresh rather than grow without bound.
    platform::ScopedHandle(::CreateFileA(path.c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  // Appending with every kind of sharing: another updater or a viewer never blocks us, nor we them.
  g_log.reset(::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  char header[160];
  std::snprintf(header, sizeof(header), "\r\n==== %04u-%02u-%02u %02u:%02u:%02u obupdate %s, process %lu\r\n",
                now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, ProgramVersion().c_str(),
                ::GetCurrentProcessId());
  Append(header);
}

void Write(const std::string& line) {
  if (!g_log) return;
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "[%6llu ms] ", ElapsedMs());
  Append(stamp + platform::AnsiToUtf8(line) + "\r\n");  // one write per line: lines of two runs never mix
}

unsigned long long ElapsedMs() { return ::GetTickCount64() - g_start_tick; }

void Close() { g_log.reset(); }

}  // namespace runlog
