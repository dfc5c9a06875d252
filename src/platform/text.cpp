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

bool IsAscii(const std::string& text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The first `length` characters of `a` and `b`, ASCII both, alike but for case.
bool AsciiAlike(const std::string& a, const std::string& b, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

}  // namespace

std::string AsciiUpperCase(std::string text) {
  for (char& c : text) c = AsciiUpper(c);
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
  if (wide.empty()) return wide;
  std::wstring folded(wide.size(), L'\0');
  // Upper-casing never changes the length of UTF-16 text in this table.
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()),
                      folded.data(), static_cast<int>(folded.size()), nullptr, nullptr, 0) != static_cast<int>(wide.size()))
    return wide;
  return folded;
}

bool SameName(const std::string& a, const std::string& b) {
  if (IsAscii(a) && IsAscii(b)) return a.size() == b.size() && AsciiAlike(a, b, a.size());
  return FoldedName(a) == FoldedName(b);
}

bool IsBelow(const std::string& path, const std::string& folder) {
  if (IsAscii(path) && IsAscii(folder))
    return path.size() > folder.size() && AsciiAlike(path, folder, folder.size());
  // In UTF-16, where upper and lower case have the same length.
  const std::wstring wide_path = FoldedName(path), wide_folder = FoldedName(folder);
  return wide_path.size() > wide_folder.size() && wide_path.compare(0, wide_folder.size(), wide_folder) == 0;
}

}  // namespace platform
