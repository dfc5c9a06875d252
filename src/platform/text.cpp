/*
 * Converts text between UTF-8 and UTF-16 and does small string work on paths and messages. The
 * conversions share two code-page helpers that size the result with one system call and fill it
 * with a second. SystemErrorMessage and FoldedName build on them, while the path and replace
 * functions work on the bytes directly.
 */
#include "platform/text.h"

#include <windows.h>

#include "platform/scoped.h"

namespace platform {
namespace {

// The length is passed explicitly, so no terminator is counted and a NUL inside the text is kept.
// Empty text returns early because the API rejects a length of zero.
std::wstring ToWide(UINT code_page, const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string FromWide(UINT code_page, const std::wstring& text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr,
                        nullptr);
  return narrow;
}

// Searching bytes works in UTF-8 because the bytes of a non-ASCII character are all above 0x7F. A
// forward slash doesn't count: "C:a/b.txt" splits after the colon, into "C:" and "a/b.txt".
size_t LastSeparator(const std::string& path) { return path.find_last_of("\\:"); }

}  // namespace

std::string AsciiUpperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string ExtractFileName(const std::string& path) {
  const size_t pos = LastSeparator(path);
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string ExtractFilePath(const std::string& path) {
  const size_t pos = LastSeparator(path);
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  // An empty `from` would match at `start` forever without moving it on.
  if (from.empty()) return text;
  std::string result;
  size_t start = 0;
  // With "aaa", "aa" and "b": the match at 0 appends "b", start becomes 2, nothing more is found,
  // and the remaining "a" gives "ba".
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, start)) {
    result.append(text, start, pos - start).append(to);
    start = pos + from.size();
  }
  return result.append(text, start, std::string::npos);
}

std::string SystemErrorMessage(unsigned long error) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // The system allocated the text, and this owner frees it even if the conversion throws.
  const ScopedLocalMemory owner(buffer);
  std::string message = length ? WideToUtf8(std::wstring(buffer, length)) : std::string();
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.'))
    message.pop_back();
  return message.empty() ? "error " + std::to_string(error) : message;
}

std::wstring Utf8ToWide(const std::string& text) { return ToWide(CP_UTF8, text); }

std::string WideToUtf8(const std::wstring& text) { return FromWide(CP_UTF8, text); }


std::wstring FoldedName(const std::string& name) {
  std::wstring wide = Utf8ToWide(name);
  if (!wide.empty()) ::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return wide;
}

}  // namespace platform
