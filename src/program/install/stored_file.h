// The small files the install keeps (the journal, the commit mark, the
// staging mark), and their rules, told here once:
//   - Text: UTF-8 lines of tab-separated fields (file names can't hold tabs
//     or line breaks), the last line a checksum of the others, so that a torn
//     or damaged file is told from a whole one.
//   - Read: a file that isn't there is absent; one that can't be probed or is
//     busy can't be told, never taken for absent or damaged; whatever else is
//     read goes to its owner's parser, which refuses a damaged one.
//   - Written: where the file's arrival is a moment that counts (the journal,
//     the staging mark), whole, through a flushed draft renamed over it with
//     write-through; where a torn copy is harmless (the journal's second copy,
//     the commit mark), flushed in place.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "program/install/disk.h"
#include "program/install/report.h"

namespace update {

// `text` (whole lines) followed by a line with its checksum; and back: false
// when the last line is not the checksum of what precedes it.
std::string WithChecksum(std::string text);
bool WithoutChecksum(const std::string& text, std::string* body);

std::vector<std::string> SplitFields(const std::string& line);
// A decimal number of at most 20 digits, nothing else.
bool ParseNumber(const std::string& text, std::uint64_t* value);

// What a stored file may name, read back as outside input: a folder's full
// path as this program writes one (a drive or a share, ending with a
// backslash, never climbing up); a name inside a rollback folder or a path
// below the install folder (never absolute, never climbing out).
bool IsSafeAbsoluteFolder(const std::string& path);
bool IsSafeRelative(const std::string& path);

// What a stored file read back is: not there; whole, as its owner's parser
// takes it; there, but torn, damaged or of another version; or, busy or not
// to be probed, what can't be told (`cant_tell` names it).
enum class Stored { kAbsent, kWhole, kDamaged, kCantTell };
struct StoredRead {
  Stored state = Stored::kAbsent;
  Failure cant_tell;
};
// Reads the file at `path` and hands its text to `parse` (empty when it could
// not be read for another reason than a busy file), which tells whether it is whole.
StoredRead ReadStoredFile(const std::string& path, const std::function<bool(const std::string& text)>& parse);
// Writes `text` whole at `path`, through the draft `draft`.
Failure WriteStoredFile(Disk& disk, const std::string& path, const std::string& draft, const std::string& text);

}  // namespace update
