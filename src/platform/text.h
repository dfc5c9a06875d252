// 8-bit text and path helpers shared by the program's modules. Strings hold
// text in the process's ANSI code page (UTF-8 through the manifest).
#pragma once

#include <string>

namespace platform {

// Upper-cases the ASCII letters a to z only; every other byte stays as it is.
std::string AsciiUpperCase(std::string text);

// The text after the last backslash or colon (the whole text when there is none).
std::string ExtractFileName(const std::string& path);

// The text up to and including the last backslash or colon ("" when there is none).
std::string ExtractFilePath(const std::string& path);

// Replaces every occurrence of `from` by `to`, scanning left to right without overlaps.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to);

// Converts between the ANSI code page and UTF-16.
std::wstring AnsiToWide(const std::string& text);
std::string WideToAnsi(const std::wstring& text);

// The system's text for an error code or HRESULT, without the final period
// and line break; "error N" when the system has none.
std::string SystemErrorMessage(unsigned long error);

// Converts text of the ANSI code page to UTF-8 (unchanged when that is the code page).
std::string AnsiToUtf8(const std::string& text);

// Converts UTF-8 text to UTF-16 (for text we hold in UTF-8 whatever the code page).
std::wstring Utf8ToWide(const std::string& text);

}  // namespace platform
