/*
 * Reads and writes small text files that end with a checksum line, and checks the fields found in
 * them. WriteStoredFile replaces a file through a draft, and ReadStoredFile sorts what it finds
 * into absent, in use, damaged or whole. It does not look at the checksum itself: the caller's
 * `parse` decides what is whole, and has to call WithoutChecksum for that.
 */
#include "program/install/stored_file.h"

#include <cstdlib>
#include <sstream>

namespace update {
namespace {

constexpr char kChecksumField[] = "checksum\t";

// FNV-1a, 64 bits: enough to tell a torn or damaged file from a whole one.
std::string Checksum(const std::string& text) {
  std::uint64_t hash = 1469598103934665603ull;
  // Without the cast, a character above 127 could be negative and change the upper bits of the
  // hash as well.
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char hex[17];
  // Filled from the last digit to the first, four bits at a time, so leading zeros stay and the
  // text is 16 digits long: a hash of 31 ends in "1f" after fourteen zeros.
  for (int i = 15; i >= 0; --i, hash >>= 4) hex[i] = "0123456789abcdef"[hash & 15];
  hex[16] = '\0';
  return hex;
}

}  // namespace

std::string WithChecksum(std::string text) {
  const std::string sum = Checksum(text);
  text.append(kChecksumField).append(sum).append("\n");
  return text;
}

bool WithoutChecksum(const std::string& text, std::string* body) {
  if (text.empty() || text.back() != '\n') return false;
  // Starts before the final newline, to find the one that ends the line above the checksum.
  const size_t line = text.rfind('\n', text.size() - 2);
  const size_t start = line == std::string::npos ? 0 : line + 1;
  if (text.compare(start, sizeof(kChecksumField) - 1, kChecksumField) != 0) return false;
  const std::string said = text.substr(start + sizeof(kChecksumField) - 1, text.size() - 1 - start - (sizeof(kChecksumField) - 1));
  *body = text.substr(0, start);
  // `body` is already set here even when the checksum is wrong, so it counts only when this
  // returns true.
  return said == Checksum(*body);
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  // The rest after the last tab is a field too: two tabs give three fields, and an empty line
  // gives one empty field.
  fields.push_back(line.substr(start));
  return fields;
}

bool ParseNumber(const std::string& text, std::uint64_t* value) {
  // Digits only, as strtoull would also take blanks and a sign. The largest 64-bit value has 20
  // digits; a larger number of 20 digits becomes that value.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// A folder's full path, as this program writes one: a drive or a share,
// ending with a backslash, never climbing up.
bool IsSafeAbsoluteFolder(const std::string& path) {
  const bool drive = path.size() >= 3 && path[1] == ':' && path[2] == '\\';
  const bool share = path.compare(0, 2, "\\\\") == 0;
  if ((!drive && !share) || path.back() != '\\') return false;
  // Cuts the prefix and the last backslash: "C:\a\b\" leaves "a\b". "C:\" leaves no parts and is
  // accepted.
  std::istringstream parts(path.substr(drive ? 3 : 2, path.size() - (drive ? 3 : 2) - 1));
  std::string part;
  while (std::getline(parts, part, '\\'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// A name inside a rollback folder, or a path below the install folder: never
// absolute, never climbing out.
bool IsSafeRelative(const std::string& path) {
  // The last backslash is refused here because getline reports no empty part after it.
  if (path.empty() || path.front() == '\\' || path.back() == '\\' || path.find(':') != std::string::npos) return false;
  std::istringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '\\'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

StoredRead ReadStoredFile(const std::string& path, const std::function<bool(const std::string& text)>& parse) {
  DWORD error = ERROR_SUCCESS;
  switch (platform::Probe(path, nullptr, &error)) {
    case platform::Presence::kAbsent:
      return {Stored::kAbsent, {}};
    case platform::Presence::kUnknown:
      return {Stored::kCantTell, {path, error}};
    default:
      break;
  }
  std::string text;
  error = platform::ReadWholeFile(path, &text);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {Stored::kAbsent, {}};  // gone since
  // Told apart from damage because callers delete or replace a damaged file, while one in use may
  // be whole.
  if (IsBusyError(error)) return {Stored::kCantTell, {path, error}};
  // A read that failed part way must not be parsed, so `parse` gets an empty text instead.
  if (error != ERROR_SUCCESS) text.clear();
  return {parse(text) ? Stored::kWhole : Stored::kDamaged, {}};
}

Failure WriteStoredFile(Disk& disk, const std::string& path, const std::string& draft, const std::string& text) {
  // Flushed before the rename, so that `path` never names text that is not yet on disk. If the
  // draft fails, the old file is untouched.
  const DWORD error = disk.WriteFlushed(draft, text);
  if (error != ERROR_SUCCESS) return {draft, error};
  return Failure::Of(path, disk.Rename(draft, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
}

}  // namespace update
