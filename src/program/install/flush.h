// The update's data on the disk before the journal says it may be used. A
// power cut keeps what the file system journals of its metadata (names,
// renames, sizes: NTFS replays them in order) but loses file data still in
// the system's cache, which then reads back as zeros, or the file ends empty
// or cut short. The staged files were written by Orbelin's download,
// perhaps seconds before, and a rename does not flush them. So, before the
// journal is written (while the application still runs), every staged file
// a step will place is flushed; across volumes their copies are written
// through besides. Each entry flushed is marked in the plan, and the journal
// keeps the mark (journal.h): recovery trusts as the update's data only
// what a journal marks flushed (recovery.h).
// Folders need no flush for that: NTFS journals a file's entry in its
// folder, and FAT and exFAT write it, with the file's size, when the file is
// flushed. A flush that fails, or a file system that can't flush, fails the
// prepare: nothing was changed yet, and nothing is installed.
// The commit mark's flush must follow every rename of the apply
// (commit_mark.h). NTFS orders it so by itself: the mark's flush forces its
// log up to the mark, and so every rename logged before it. A share orders
// it as the server's file system does (NTFS, or a journaling Linux one,
// where the flush of a file commits the metadata changed before it). FAT and
// exFAT keep no log: there every folder the apply changed is flushed before
// the mark is written; where one can't be, the mark is not written, and the
// apply is undone.
#pragma once

#include <cstddef>
#include <vector>

#include "program/install/disk.h"
#include "program/install/plan.h"
#include "program/install/report.h"

namespace update {

// Flushes the staged file of each of `indexes` that places a file (a file,
// the manifest, a file a new or swapped folder moves along) and marks it
// flushed; a folder or an extra has no data of its own. Entries already
// marked are flushed again: one re-planned was staged anew.
Failure FlushPlaced(Plan* plan, Disk& disk, const std::vector<size_t>& indexes);
// The same, for every entry.
Failure FlushPlaced(Plan* plan, Disk& disk);

// Where the install folder's file system keeps no log (FAT, exFAT): every
// folder the apply renamed into or out of, or made, flushed.
Failure FlushChangedFolders(const Plan& plan, Disk& disk);

// Whether every entry of `plan` that places a file is marked flushed.
bool AllPlacedFlushed(const Plan& plan);

}  // namespace update
