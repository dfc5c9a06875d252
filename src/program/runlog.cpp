#include "program/runlog.h"

#include <windows.h>

#include <cstdio>

#include "platform/fs.h"
#include "platform/scoped.h"
#include "platform/text.h"

namespace runlog {
namespace {

// Set by Open before any other thread starts, reset by Close after they end.
platform::ScopedHandle g_log;
ULONGLONG g_start_tick = 0;

// "major.minor.build.revision" from the exe's version resource; "?" without one.
std::string ProgramVersion() {
  HMODULE exe = ::GetModuleHandleW(nullptr);
  HRSRC resource = ::FindResourceW(exe, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16));  // RT_VERSION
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

bool IsOverRotationSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA existing;
  return ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &existing) &&
         !(existing.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         ((static_cast<unsigned long long>(existing.nFileSizeHigh) << 32) | existing.nFileSizeLow) > kRotateBytes;
}

}  // namespace

void Open(const std::string& temp_folder) {
  g_start_tick = ::GetTickCount64();
  // The whole file layer takes paths past MAX_PATH; a deep TEMP must not lose the log.
  const std::wstring path = platform::ExtendedPath(platform::FullPath(temp_folder + kFileName));
  DWORD rotation_error = ERROR_SUCCESS;
  if (IsOverRotationSize(path) && !::MoveFileExW(path.c_str(), (path + L".1").c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // The older log may be held open (a viewer, a backup): begin afresh
    // rather than let the log grow without bound.
    rotation_error = ::GetLastError();
    const platform::ScopedHandle truncate(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                        nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  // Appending with every kind of sharing: another updater or a viewer never blocks us, nor we them.
  g_log.reset(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  char header[160];
  // The code page tells support whether the manifest's UTF-8 code page took effect (Windows 10 1903 and later).
  std::snprintf(header, sizeof(header),
                "\r\n==== %04u-%02u-%02u %02u:%02u:%02u obupdate %s, process %lu, code page %u\r\n", now.wYear,
                now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, ProgramVersion().c_str(),
                ::GetCurrentProcessId(), ::GetACP());
  Append(header);
  if (rotation_error != ERROR_SUCCESS)
    Write("the log could not become " + std::string(kFileName) + ".1 (" + platform::SystemErrorMessage(rotation_error) +
          "): begun afresh");
}

void Write(const std::string& line) {
  if (!g_log) return;
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "[%6llu ms] ", ElapsedMs());
  Append(stamp + line + "\r\n");  // one write per line: lines of two runs never mix
}

unsigned long long ElapsedMs() { return ::GetTickCount64() - g_start_tick; }

long long Counter() {
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return now.QuadPart;
}

std::string MsSince(long long counter) {
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f ms",
                1000.0 * static_cast<double>(Counter() - counter) / static_cast<double>(frequency.QuadPart));
  return text;
}

void Close() { g_log.reset(); }

}  // namespace runlog
