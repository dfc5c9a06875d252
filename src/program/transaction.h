// The install's transaction, shared by its driver (staged_files.cpp) and its
// recovery (recovery.cpp); nothing outside the install uses it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "program/disk.h"
#include "program/journal.h"
#include "program/staged_files.h"

namespace update {

// The journal and what lies beside it in the rollback folder.
constexpr char kJournalName[] = "journal";
constexpr char kDraftName[] = "journal.tmp";
constexpr char kCommittedName[] = "committed";

// One run of the install: recovery of what an interrupted run left, then the
// plan, the apply and the commit. Every way out of the apply goes through
// Fail, which rolls back in one place.
class Transaction {
 public:
  Transaction(const std::string& staging, const std::string& install, const InstallOptions& options,
              InstallReport* report);
  void Run();
  // After a commit whose tidying was left for later: the normal road, not logged file by file.
  void FinishTidying();

 private:
  // kTryCopying: renaming met another volume, and everything was put back.
  enum class Outcome { kDone, kTryCopying };

  // The driver (staged_files.cpp).
  Outcome Apply(size_t placed);
  std::uint64_t StagedBytes() const;
  Outcome Fail(const std::string& path, DWORD error);
  // Undoes the install of `plan` and removes its rollback folders. False, with
  // the journal kept for the next run, when something could not be put back.
  bool RollBack(const Plan& plan);
  // After the commit: what the install left in the staging folder and the
  // rollback folders. Repeated by the next run if interrupted.
  void Tidy(const Plan& plan);
  // The linked folders' rollback folders first: the journal goes last.
  void RemoveRollbackFolders(const Plan& plan, const char* journal_name);


  // Recovery (recovery.cpp).
  // Undoes the install an interrupted run left half done, or finishes tidying
  // one it committed. False when this run must not install.
  bool Recover();
  // After an interrupted install was put back: install only when the staging
  // folder holds every entry of that plan again, as it was.
  bool StagingHoldsTheWholeUpdate(const Plan& interrupted);
  // The journal can't be read: the backups are the previous version's files
  // under their paths, so they go back, and the journal is kept aside. The
  // update's files go back to their staging spots where those are free, and
  // the run goes on with whatever the staging folder holds.
  bool RestoreFromBackups(const std::string& journal);
  void RememberIncompleteStaging();
  // Where the mark of an incomplete staging folder is kept.
  std::string MarkPath() const;
  // False while the staging folder is still the incomplete one an earlier
  // run left as it was; anything staged since is trusted again.
  bool StagingTrusted();
  void AddRestore(Plan* restore, const std::string& backup, const std::string& relative);

  const InstallOptions& options_;
  InstallReport& report_;
  Disk disk_;
  Plan plan_;
  std::vector<std::string> backup_names_;
  bool finishing_ = false;
};

}  // namespace update
