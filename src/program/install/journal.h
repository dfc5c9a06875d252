// The journal: the plan as kept on disk, in the install folder's rollback
// folder, enough (with what is on disk) to finish or undo the install after
// a crash. Its rules:
//   - Written before the first change, twice ("journal.2", then "journal"
//     through a draft, so that it is whole the moment it is there), each copy
//     flushed and ending with a checksum; written again (across volumes once
//     the copies' times are known, and where a plan is made again at the
//     close or a step meets its place changed) "journal" first, so that the
//     copy read first is never the older of the two.
//   - The arrival of "journal" is the moment the install begins: a second
//     copy alone is a draft. Either copy that verifies is the plan.
//   - Each file's entry says whether its data was flushed before the journal
//     was written (flush.h); in a journal of an earlier version none was.
//   - It has a format version, and no absolute path but the staging folder
//     it came from, so it stays valid when the install folder moves or its
//     drive letter changes (plan.h). Recovery puts back, and marks, that
//     staging folder, whichever this run has (a journal of the version
//     before names none: this run's is taken).
//   - When it goes, and the commit mark after it: rollback_folder.h
//     (RemoveRollbackFolders).
//   - One that can't be read is kept beside the run log for support.
// How it is read and written is the rule of every stored file (stored_file.h).
#pragma once

#include <string>

#include "program/install/disk.h"
#include "program/install/plan.h"
#include "program/install/report.h"
#include "program/install/stored_file.h"

namespace update {

// Beside the run log, in TEMP: a journal that can't be read, kept for support.
constexpr char kUnreadableJournalName[] = "obupdate.journal.unreadable";

// The journal's text and back. ParseJournal fails on anything but a complete
// journal of this format's version (or the two before) whose checksum holds;
// it sets the plan's journal fields (and the owners), and the staging folder
// where the journal names one, not the install folder.
std::string FormatJournal(const Plan& plan);
bool ParseJournal(const std::string& text, Plan* plan);

// Writes both copies into the rollback folder of `plan`; a failure names the journal.
Failure WriteJournal(Disk& disk, const Plan& plan);

// Reads the plan of the rollback folder of `plan` into `plan`: whole when a
// copy verifies. `need_first`: only an install that began counts (a second
// copy alone is a draft). A copy that is busy or can't be probed, with none
// that verifies, can't be told.
StoredRead ReadJournal(bool need_first, Plan* plan);

// Moves an unreadable journal out of the rollback folder to `aside`, kept for support.
void KeepUnreadableJournal(Disk& disk, const Plan& plan, const std::string& aside);

}  // namespace update
