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

// Names and paths as Windows compares them, the one rule for every
// comparison of names: without case, through the system's invariant
// upper-case table (no locale), character by character.
// FoldedName is a name's key by that rule (UTF-16, upper-cased), SameName
// compares two names, and IsBelow tells whether `path` lies below `folder`
// (which ends with a backslash).
std::wstring FoldedName(const std::string& name);
bool SameName(const std::string& a, const std::string& b);
bool IsBelow(const std::string& path, const std::string& folder);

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
