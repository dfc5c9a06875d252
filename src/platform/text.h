// Text and path helpers shared by the program's modules.
//
// The text rule: every std::string in the program holds UTF-8, whatever the
// system's code page. The system is called through its wide ("W") functions
// only, and text crosses between the two here, at that boundary
// (Utf8ToWide/WideToUtf8).
#pragma once

#include <string>

namespace platform {

// Upper-cases the ASCII letters a to z only; every other byte stays as it is.
std::string AsciiUpperCase(std::string text);

// A name or path as the file system compares it: in UTF-16, upper-cased by
// the system's own table, so that names that differ in case only are equal.
std::wstring FoldedName(const std::string& name);

// The text after the last backslash or colon (the whole text when there is none).
std::string ExtractFileName(const std::string& path);

// The text up to and including the last backslash or colon ("" when there is none).
std::string ExtractFilePath(const std::string& path);

// Replaces every occurrence of `from` by `to`, scanning left to right without overlaps.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to);

// The system's text for an error code or HRESULT, in UTF-8, without the final
// period and line break; "error N" when the system has none.
std::string SystemErrorMessage(unsigned long error);

// UTF-8 to UTF-16 and back, for the calls into the system.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

}  // namespace platform
