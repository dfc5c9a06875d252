// The file system as the install sees it: UTF-8 paths in, wide calls with the
// extended-length prefix out, so no length limit applies; links are told
// apart and never entered.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Paths are held without the "\\?\" prefix, as a person would read them; the
// prefix is added only at the call into the system, which then takes the
// path literally: normalise once with FullPath where a path comes in.
std::wstring ExtendedPath(const std::string& path);
// `path` made absolute, "." and ".." resolved, a "\\?\" prefix dropped; a
// trailing backslash stays.
std::string FullPath(const std::string& path);

struct FileFacts {
  DWORD attributes = 0;
  std::uint64_t size = 0;
  std::uint64_t write_time = 0;
  DWORD reparse_tag = 0;  // of a reparse point; 0 where it can't be read
  // A link is a reparse point that names another place (a symbolic link, a
  // junction, a mount point: IsReparseTagNameSurrogate). Other reparse points
  // (compressed by Windows, deduplicated, cloud placeholders) are ordinary
  // files and folders. Wine shows a Unix symbolic link with tag 0, which
  // Windows never gives: a reparse point whose tag is 0 counts as a link.
  bool IsLink() const {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (reparse_tag == 0 || IsReparseTagNameSurrogate(reparse_tag));
  }
  bool IsFolder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsLink(); }
  bool IsFolderLink() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && IsLink(); }
  bool IsFile() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && !IsLink(); }
};

// Test seam: called with every path probed or listed and the facts read of
// it, to show what Wine can't make (a reparse tag). nullptr: none.
using FactsSeam = void (*)(const std::string& path, FileFacts* facts);
void SetFactsSeamForTesting(FactsSeam seam);

// Test seam: every call below on a path at or below `folder` fails with
// access denied, as in another account's folder: reads and changes alike,
// or (`reads_allowed`) changes only. An empty `folder` ends it.
void SetDeniedForTesting(const std::string& folder, bool reads_allowed);

// What is at a path, told apart from "can't tell" (access denied on a
// parent, a network error): the undo must never guess.
enum class Presence { kAbsent, kFile, kFolder, kLink, kUnknown };
Presence Probe(const std::string& path, FileFacts* facts = nullptr, DWORD* error = nullptr);

// Whether a folder, or a link to one, can be opened through: a link whose
// target is on a volume that is gone (a USB drive unplugged, a share offline)
// is there, but can't be.
bool IsReachable(const std::string& path, DWORD* error = nullptr);

// The serial number of the volume a file or folder is on, through a link
// to where it leads; false when it can't be read. (Wine numbers volumes by
// their drive letters.)
bool VolumeSerialOf(const std::string& path, DWORD* serial);

// The system time, in the units of a file time (100 ns since 1601).
std::uint64_t SystemTimeNow();

// Calls `visit` for every entry of `folder` (ending with a backslash).
// Returns ERROR_SUCCESS, or the error that stopped the listing
// (ERROR_PATH_NOT_FOUND when there is no such folder).
DWORD ListFolder(const std::string& folder, const std::function<void(const std::string& name, const FileFacts&)>& visit);

// Visits everything below `folder`, each folder before what it holds, and
// never enters a link. `visit` gets the path relative to `folder` and
// returns whether to enter a folder; `leave` is called for each folder
// entered, after what it holds. Returns the first listing error.
DWORD WalkTree(const std::string& folder, const std::function<bool(const std::string& relative, const FileFacts&)>& visit,
               const std::function<void(const std::string& relative)>& leave = {});

// The calls below return ERROR_SUCCESS or the system's error.
DWORD Rename(const std::string& from, const std::string& to, DWORD flags = 0);
DWORD MakeFolder(const std::string& path);         // an existing folder counts as made
// Never a link: Wine would remove its target. `even_read_only`: a read-only
// folder too (which Explorer makes of a customised one), as a file is
// deleted read-only or not.
DWORD RemoveEmptyFolder(const std::string& path, bool even_read_only = false);
DWORD DeleteFileOnly(const std::string& path);     // a read-only one too; never a link to a folder
// Removes a link itself, never what it points to: only what the system opened
// as the link itself goes (Wine opens the target; then nothing is removed).
DWORD RemoveLinkItself(const std::string& path);
DWORD WriteFlushed(const std::string& path, const std::string& content);
// A second name, `link`, for the file at `existing` (a hard link): both name
// the same data from then on. Only on one volume, and only where its file
// system has hard links (NTFS does; FAT, exFAT and many shares don't).
DWORD MakeHardLink(const std::string& link, const std::string& existing);
// The number that tells a file apart from every other on its volume (its
// file index: NTFS's file reference number, an inode number under Wine),
// and that volume's serial number, read of the name itself, never through a
// link. Two names with the same index on the same volume at the same time
// are one file; a number of one gone may be given again to a file made
// later, and a copy on another volume has another.
DWORD FileIndexOf(const std::string& path, std::uint64_t* index, DWORD* volume);
// The file index of every entry of `folder` (ending with a backslash), by
// name, and the serial number of its volume: one listing, where an index of
// each entry alone takes an open of it.
DWORD ListFileIndexes(const std::string& folder, DWORD* volume,
                      const std::function<void(const std::string& name, std::uint64_t index)>& visit);
// Puts what the system still holds of a file in its cache on the disk: its
// data and its size; of a folder, its entries. The handle needs write
// access: a read-only file loses its read-only attribute for the moment of
// the flush, and gets it back. ERROR_SUCCESS only once the file system said
// it flushed; one that can't flush answers as it does (ERROR_INVALID_FUNCTION,
// ERROR_NOT_SUPPORTED), never success.
DWORD FlushToDisk(const std::string& path);
// The name of the file system a file or folder is on ("NTFS", "FAT32",
// "exFAT"...); false when it can't be read.
bool FileSystemNameOf(const std::string& path, std::string* name);
// Copies a file to a new one with write-through, keeping its time and
// attributes; the space is taken first, so that a full disk shows before
// anything is written. A copy that fails is deleted at once.
DWORD CopyWriteThrough(const std::string& from, const std::string& to, std::vector<char>* buffer,
                       const std::function<void(std::uint64_t bytes)>& copied);
DWORD ReadWholeFile(const std::string& path, std::string* content);
// Whether two files hold the same bytes; false where either can't be read.
bool SameContent(const std::string& a, const std::string& b);

// Names Win32 path handling would change or take for a device: a trailing
// dot or space, CON, NUL, COM1 and the like (with any extension).
bool IsNameWin32WouldChange(const std::string& name);

}  // namespace platform
