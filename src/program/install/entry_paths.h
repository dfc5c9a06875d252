// Where each entry of a plan lies: where it goes in the install folder (its
// target), where it was staged, where it is renamed in from (its source: its
// staging spot, or across volumes its copy), where what it replaces is kept
// (its backup), where a swapped folder's installed namesake is kept whole,
// and the linked folder whose rollback folder keeps them (its root), so that
// they stay on its volume. Every path of an entry is made here.
//
// The manifest is an entry with names of its own and no path: its new file,
// "installed_upd.xml.new", staged (at the top of the staging folder, a file
// entry of its own placed before it) or left in the install folder by an
// earlier run, takes the place of "installed_upd.xml"; its backup lies beside
// the backup folder ("<backup>.manifest"), not in it, as a staged file may be
// called installed_upd.xml too. What else the rollback folder holds, and how
// its names are picked, is rollback_folder.h's.
#pragma once

#include <string>

#include "program/install/plan.h"

namespace update {

constexpr char kManifestName[] = "installed_upd.xml";
constexpr char kNewManifestName[] = "installed_upd.xml.new";
constexpr char kRollbackFolderName[] = "obupdate_rollback";
constexpr char kSwappedSuffix[] = ".swapped";
constexpr char kSecondNamesSuffix[] = ".second-names";
constexpr char kManifestBackupSuffix[] = ".manifest";

// The entries the planner, and the plans of the backups found, make: the
// manifest's replacement, and a file at `path`.
Entry ManifestEntry();
Entry FileEntry(const std::string& path);

// "" (the install folder), or the linked folder the entry lies in.
std::string RootOf(const Plan& plan, const Entry& entry);
// "<install><root>obupdate_rollback\".
std::string RollbackFolder(const Plan& plan, const std::string& root);

// Where the entry goes, relative to the install folder, and in it.
std::string TargetRelative(const Entry& entry);
std::string TargetPath(const Plan& plan, const Entry& entry);
std::string StagedPath(const Plan& plan, const Entry& entry);
// Whether the entry, as planned, is in the staging folder now.
bool IsStaged(const Plan& plan, const Entry& entry);
std::string SourcePath(const Plan& plan, const Entry& entry);
std::string BackupPath(const Plan& plan, const Entry& entry);
std::string SwappedPath(const Plan& plan, const Entry& entry);
// Where the undo of a swap puts an extra's second name (swap_step.h:
// LinkExtras) that came into the install: kept there until the rollback
// folder goes, it tells a repeated undo that the name left by its hand.
std::string SecondNamePath(const Plan& plan, const Entry& entry);
// The file whose data the entry places: the staged one; for the manifest its
// staged new file, or the one an earlier run left in the install folder.
std::string DataPath(const Plan& plan, const Entry& entry);

// The file staged as `name` at the top of the staging folder, or nullptr;
// the manifest's new file is StagedNewManifest.
const Entry* StagedFileAtTop(const Plan& plan, const char* name);
const Entry* StagedNewManifest(const Plan& plan);
// The backup folder whose manifest backup `name` is, in the install folder's
// rollback folder: "old" of "old.manifest"; "" for any other name.
std::string BackupOfManifestBackup(const std::string& name);

}  // namespace update
