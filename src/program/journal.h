// The plan of one install, as kept in the journal: enough, with what is on
// disk, to finish or undo the install after a crash. Nothing in it is an
// absolute path: entries are relative to the install folder, which is the
// journal folder's parent, and the backup and copy folders are names inside
// each rollback folder. The journal stays valid when the install folder moves
// or its drive letter changes, and the staging folder is whichever this run has.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace update {

enum class EntryKind {
  kFile,          // a staged file moved into place; an installed one of that name is backed up first
  kFolder,        // a staged folder new to the install folder, moved in one rename with all it holds
  kMergedFolder,  // a staged folder whose entries go into the installed folder of that name
  kLinkedFolder,  // the same, where the installed folder is a link: its entries keep to its own volume
  kInnerFile,     // a file inside a kFolder, moved along with it
  kInnerFolder,   // a folder inside a kFolder, moved along with it
  kManifest,      // installed_upd.xml.new taking the place of installed_upd.xml, the last step
};

struct Entry {
  EntryKind kind = EntryKind::kFile;
  std::string path;       // relative to the staging and the install folder ("" for kManifest)
  bool replaces = false;  // kFile, kManifest: an installed file of that name is backed up first
  // Of the staged file when planned: tells the file we placed from any other.
  std::uint64_t size = 0;
  std::uint64_t write_time = 0;
};

struct Plan {
  // Where this run found things; not kept in the journal. Both end with a backslash.
  std::string install;
  std::string staging;
  // Kept in the journal, as names inside every rollback folder.
  std::string backup = "old";  // replaced installed files, under their path
  std::string copies;          // "": entries are renamed from the staging folder; else where the copies are
  std::vector<Entry> entries;
  // Derived from the kLinkedFolder entries: "data\" and the like.
  std::vector<std::string> linked_roots;

  bool CopiesAcrossVolumes() const { return !copies.empty(); }
};

constexpr char kRollbackFolderName[] = "obupdate_rollback";
// The files the manifest swap involves.
constexpr char kManifestName[] = "installed_upd.xml";
constexpr char kNewManifestName[] = "installed_upd.xml.new";

// The folder below the install folder whose rollback folder keeps an entry's
// backups and copies: "" (the install folder), or the linked folder it lies
// in, so that they stay on that folder's volume.
std::string RootOf(const Plan& plan, const Entry& entry);
// "<install><root>obupdate_rollback\".
std::string RollbackFolder(const Plan& plan, const std::string& root);

// Paths of an entry: where it comes from (the staging folder, or its copy),
// where it goes, where the installed file it replaces is kept, where it was staged.
std::string SourcePath(const Plan& plan, const Entry& entry);
std::string TargetPath(const Plan& plan, const Entry& entry);
std::string BackupPath(const Plan& plan, const Entry& entry);
std::string StagedPath(const Plan& plan, const Entry& entry);

// The journal's text (UTF-8 lines of tab-separated fields; file names can't
// hold tabs or line breaks) and back. ParseJournal fails on anything but a
// complete journal of this format's version; it sets the plan's journal
// fields, not install and staging.
std::string FormatJournal(const Plan& plan);
bool ParseJournal(const std::string& text, Plan* plan);

}  // namespace update
