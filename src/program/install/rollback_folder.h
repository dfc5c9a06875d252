// The rollback folder: "obupdate_rollback" in the install folder, and in each
// linked folder of the install (so that what it keeps stays on that folder's
// volume). It holds all the install keeps to undo or finish itself, and
// nothing else:
//   journal, journal.2, journal.tmp   the plan, in two copies and a draft (journal.h)
//   committed                         the commit mark (commit_mark.h)
//   <backup>\<path>                   the installed files the update replaced
//   <backup>.swapped\<path>           the installed folders swaps put aside, whole
//   <backup>.manifest                 the manifest the update replaced
//   <copies>\<path>                   across volumes: the staged files, copied onto this volume
//                                     (these four: entry_paths.h, where each entry's paths are made)
//   discard\<n>                       what an undo took away, deleted with the folder
//   marks\<n>                         staging marks on their way to their staging
//                                     folders (staging_mark.h), which its removal spares
// (the journal and the commit mark, and the manifest's backup, are the
// install folder's only). <backup> is "old" and <copies> "new", or either
// with a number: a new one gets a name that nothing left in any rollback
// folder of the install has, nor any name made from it, so that a leftover
// that could not be removed is never taken for this run's.
// This module names the rest of it, finds an install's rollback folders,
// picks the free names, reads the backups and removes the folders.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "program/install/disk.h"
#include "program/install/entry_paths.h"
#include "program/install/links.h"
#include "program/install/plan.h"

namespace update {

constexpr char kJournalName[] = "journal";
constexpr char kJournalCopyName[] = "journal.2";
constexpr char kJournalDraftName[] = "journal.tmp";
constexpr char kCommitMarkName[] = "committed";
constexpr char kBackupFolderBase[] = "old";
constexpr char kCopiesFolderBase[] = "new";
constexpr char kDiscardFolderName[] = "discard";
// Staging marks that could not be written beside their staging folders
// (staging_mark.h); spared by every removal.
constexpr char kForwardedMarksFolderName[] = "marks";

// The names the update itself uses in the install folder, at any depth
// (a linked folder keeps a rollback folder of its own): never staged,
// never swapped over.
bool IsReservedName(const std::string& name);

// Names for this run's backup and copies folders, free in every rollback
// folder of `plan` with every name made from them; fails when none can be
// told free.
Failure FreeBackupName(const Plan& plan, std::string* name);
Failure FreeCopiesName(const Plan& plan, std::string* name);
// `base`, or `base` with a number, free in `folder` with its draft (".tmp").
Failure FreeFileName(const std::string& folder, const std::string& base, std::string* name);

// Moves `path` into the discard folder of the rollback folder of `root`,
// under a free name made of `hint`, where it is deleted with the rest;
// logged with `why` unless that is empty. Never through a link the plan did
// not record.
Failure Discard(Disk& disk, UnrecordedLinks& links, const Plan& plan, const std::string& root, const std::string& path,
                size_t hint, const std::string& why);

// The linked folders of the install folder that hold a rollback folder,
// found without a plan: every link to a folder below the install folder
// (links are not entered, so one inside a linked folder is not found).
std::vector<std::string> FindLinkedRollbackRoots(const Plan& run_folders);
// Whether `name` in a rollback folder is a backup folder of some install:
// "old", "old.2" and the like, or one of those with ".swapped".
bool IsBackupFolder(const std::string& name);
// What the backups found would put back, without a journal: a plan per
// backup folder's name, with a file entry for each backup (a swapped
// folder's files one by one) and the manifest's backup.
std::vector<Plan> PlansOfBackups(const Plan& run_folders, const std::vector<std::string>& linked);
// Once those are put back: every folder a swapped folder's backup holds is
// made again where the install folder has nothing at its place (an empty
// folder of the old version has no file to bring it back), never through a
// link the plan did not record.
Failure MakeSwappedFoldersAgain(Disk& disk, const Plan& run_folders, const std::vector<std::string>& linked);

// Removes the rollback folder of `root` with all it holds, as far as it can
// (a stray file of its name too), but the forwarded staging marks;
// done once nothing else is left. Never a link.
Failure RemoveRollbackFolder(Disk& disk, const Plan& plan, const std::string& root);
// Removes every rollback folder of `plan` as far as it can, in the one
// order of the removal: the linked folders' first; then the journal's two
// copies, "journal" and "journal.2", and the commit mark right after them;
// then what is left of the install folder's own. So the journal goes only
// once every other rollback folder of its plan is gone, and a run killed
// before that finds it and finishes the removal; a commit mark left without
// a journal (a kill between the two) still says the install landed, and the
// next run finishes its tidy without the plan (recovery.h). The journal and
// the mark go even where a leftover can't be removed (a file held, a folder
// denied): what is left then holds nothing but the update's and the replaced
// version's files, deleted by a later run as they can be, and never stops
// one. False when something is left (logged).
bool RemoveRollbackFolders(const Plan& plan, Disk& disk);
// Whether the install folder of `run_folders` holds no rollback folder, or one
// with nothing but forwarded staging marks.
bool RollbackFolderGone(const Plan& run_folders);

}  // namespace update
