// The plan of one install, as kept in the install folder's journal: enough,
// with what is on disk, to finish or undo the install after a crash.
#pragma once

#include <string>
#include <vector>

namespace update {

enum class EntryKind {
  kFile,          // a staged file moved into place; an installed one of that name is backed up first
  kFolder,        // a staged folder new to the install folder, moved in one rename with all it holds
  kMergedFolder,  // a staged folder whose entries go into the installed folder of that name
  kInnerFile,     // a file inside a kFolder, moved along with it
  kInnerFolder,   // a folder inside a kFolder, moved along with it
  kManifest,      // installed_upd.xml.new taking the place of installed_upd.xml, the last step
};

struct Entry {
  EntryKind kind = EntryKind::kFile;
  std::string path;       // relative to the staging and the install folder ("" for kManifest)
  bool replaces = false;  // kFile, kManifest: an installed file of that name is backed up first
  // Of the staged file when planned, so that a file staged later under the
  // same name is told apart from ours.
  unsigned long long size = 0;
  unsigned long long write_time = 0;
};

// Every folder ends with a backslash.
struct Plan {
  std::string staging;  // where the update was staged
  std::string install;  // the install folder
  std::string source;   // where entries are moved from: the staging folder, or copies of it on the install volume
  std::string backup;   // where replaced installed files are kept until the commit
  std::vector<Entry> entries;

  bool CopiesAcrossVolumes() const { return source != staging; }
};

// The files the manifest swap involves.
constexpr char kManifestName[] = "installed_upd.xml";
constexpr char kNewManifestName[] = "installed_upd.xml.new";

// Paths of an entry: where it comes from, where it goes, where the installed
// file it replaces is kept.
std::string SourcePath(const Plan& plan, const Entry& entry);
std::string TargetPath(const Plan& plan, const Entry& entry);
std::string BackupPath(const Plan& plan, const Entry& entry);

// The journal's text (UTF-8 lines of tab-separated fields; file names can't
// hold tabs or line breaks) and back. ParseJournal fails on anything but a
// complete journal.
std::string FormatJournal(const Plan& plan);
bool ParseJournal(const std::string& text, Plan* plan);

}  // namespace update
