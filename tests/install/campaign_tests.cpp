// A seeded random campaign of faults, on real folders. Each trial draws
// faults and runs until a run ends whole new or five runs have gone:
//   - during a run: a kill after a random change (also inside the undo and
//     recovery), a busy file; after a kill, half the time, a power cut: the
//     data of every file the install moved that no flush had reached is lost
//     (zero-filled, empty or halved), drawn from a generator of its own, so
//     that every other draw keeps its seed;
//   - between runs, after a kill: the staging folder cleaned whole or in
//     several passes, or staged again; the install folder renamed, or moved
//     to another volume; an install folder deleted; Orbelin repaired by its
//     installer (every file of its version written anew); one copy of the
//     journal damaged, or both; the mark of an incomplete staging folder
//     damaged; a folder of the install replaced by a link to a folder of
//     someone else's, which no run writes through until one records it; a
//     link in the place of an extra folder (the user's own doing); Orbelin,
//     started on the half-installed folder, writing its default settings
//     where the user's are not carried over yet (two files for one name);
//   - during a run, right before its first change (where Orbelin is
//     closed, once the plan is made, or before an interrupted install is
//     recovered): a program we don't close writing a file into the folder
//     the update swaps; Orbelin, which still runs until then, deleting its
//     settings file there (an extra); and in a run that begins afresh,
//     Orbelin changing what the plan saw: a file the update replaces turned
//     folder (holding a file of Orbelin's), a merged folder turned file, a
//     merged, swapped or new folder turned link to a folder of someone
//     else's, a replaced file turned link, a folder the update brings as new
//     made and filled, a replaced file deleted or rewritten, a staged file
//     rewritten or deleted, a name changed in case only; or Orbelin not
//     closing, at that first close or at the one before the commit;
//   - for the whole trial: the staging folder on another volume, or the
//     install folder on a volume that keeps file times to the second; and
//     extras in lib (a file and a folder the update doesn't bring), which
//     its swap carries over, and which a busy file may hold; a leftover of
//     the swap that can't be removed (through the fault seam).
// The update replaces one installed folder whole (lib, swapped) beside the
// merged ones.
// After every run that ends: installed only when whole new; otherwise the
// previous version whole: the new one where a run killed after its commit
// had installed it, or every file of the old version back (as the repair
// wrote it, where one ran) with its manifest, where files new to the install
// may stay only after a lost journal, since nothing readable records them.
// Nothing outside our folders is touched, ever, and no file of the user's
// (the extras, what another program or Orbelin wrote, Orbelin's defaults) is
// lost: each is somewhere in the install folder after every run that ends,
// where under a name the update gave it to keep it. Nothing behind a link
// changes but through a link a run recorded: the update's files stand there
// only after a run planned with it, and a run that ends with the old
// version leaves what the link leads to as its owner had it.
// Once the faults are over and the update is staged whole again, two runs at
// most install it whole. The staging folder is cleaned in part only after a
// kill that left a journal or a mark: before an install has planned from it,
// nothing records what it held, and a cleaned staging folder is then what
// Orbelin staged, as far as anyone can know. Likewise the repair and the
// deleted folder strike an interrupted install: over a committed one they
// are the user's own doing, which no later run can tell from an install.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "install_fixture.h"
#include "links.h"
#include "program/install/journal.h"
#include "platform/scoped.h"
#include "platform/text.h"

using namespace testsupport;
using namespace installtest;
using update::InstallReport;
using update::InstallStatus;

namespace {

enum Fault {
  kKill,
  kBusyFile,
  kStagingCleaned,
  kStagingCleanedInPasses,
  kStagedAgain,
  kInstallRenamed,
  kInstallMovedToAnotherVolume,
  kInstallFolderDeleted,
  kRepaired,
  kOneJournalCopyDamaged,
  kBothJournalCopiesDamaged,
  kMarkDamaged,
  kFolderReplacedByLink,
  kStagingOnAnotherVolume,
  kCoarseTimeVolume,
  kExtras,
  kWrittenAfterThePlan,
  kLeftoverStays,
  kLinkAtAnExtra,
  kTwoFilesForOneName,
  kExtraTakenAfterThePlan,
  kFileTurnedFolder,
  kFolderTurnedFile,
  kFolderTurnedLink,
  kFileTurnedLink,
  kNewFolderMade,
  kReplacedFileDeleted,
  kReplacedFileRewritten,
  kStagedFileRewritten,
  kStagedFileDeleted,
  kCaseOnlyRename,
  kNotClosedAtFirst,
  kNotClosedBeforeTheCommit,
  kPowerCut,
  kFaultKinds
};
const char* const kFaultNames[] = {
    "kill", "busy file", "staging cleaned", "staging cleaned in passes", "staged again", "install folder renamed",
    "install folder moved to another volume", "install folder deleted", "repair install", "one journal copy damaged",
    "both journal copies damaged", "staging mark damaged", "folder replaced by a link", "staging on another volume",
    "install on a coarse-time volume", "extras carried over", "a file written after the plan",
    "a leftover that can't be removed", "a link at an extra's place", "two files for one name",
    "an extra taken away after the plan", "a replaced file turned folder at the close",
    "a merged folder turned file at the close", "a folder turned link at the close",
    "a replaced file turned link at the close", "a new folder made and filled at the close",
    "a replaced file deleted at the close", "a replaced file rewritten at the close",
    "a staged file rewritten at the close", "a staged file deleted at the close", "a case-only rename at the close",
    "Orbelin not closed at the first close", "Orbelin not closed before the commit", "power cut"};
static_assert(std::size(kFaultNames) == kFaultKinds, "a name for each fault");

std::string Repaired(const std::string& content) {
  const size_t ro = content.rfind("[ro]");
  return (ro != std::string::npos && ro + 4 == content.size() ? content.substr(0, ro) : content) + " repaired";
}

class Campaign : public InstallTest {
 protected:
  // What the world did to the install folder in this trial, which the
  // checks allow for: files of the old version the repair wrote anew, and
  // files the user deleted.
  struct World {
    bool repaired = false;
    std::vector<std::string> deleted;  // folders, with a trailing backslash
    bool journal_lost = false;
    bool mark_lost = false;  // what it marked can't be told: the staging folder as it was is refused for good
    bool was_new = false;  // whole new at some point: the previous version may be the new one since
    // What the links that replaced folders of the install lead to, as seen
    // through them: their owners' files, which may stand there for good.
    Tree linked;
    std::vector<std::pair<std::string, std::string>> links;  // the folder replaced ("data\"), where it leads
    // What is the user's: each must be somewhere in the install folder after
    // every run that ends.
    std::set<std::string> user_contents;
    // Folders Orbelin made, which may stay where it made them.
    std::set<std::string> made_folders;
    // Extras Orbelin deleted, as they were: where both journal copies are
    // lost, or the install folder was copied to another volume (which gives
    // every file a new index), the undo can't tell a second name of one the
    // update made from the extra itself, and the old folder comes back with it.
    Tree deleted_extras;
    bool copied_to_another_volume = false;
    // Orbelin wrote files of its own into the install folder: no repair or
    // deleted folder of the user's is drawn after it (they would take them).
    bool orbelin_wrote = false;
  };
  // The update's files stand through a link once a run recorded it; the
  // old version's never do: no undo writes through a link it didn't record.
  std::string JudgeLinked(const World& world) const {
    std::string wrong;
    for (const auto& [folder, outside] : world.links) {
      const Tree there = Snapshot(outside);
      for (const auto& [path, content] : there) {
        const auto owner = world.linked.find(folder + path);
        const auto brought = new_install_.find(folder + path);
        const bool update_file = brought != new_install_.end() && brought->second == content;
        if ((owner == world.linked.end() || owner->second != content) && !update_file &&
            path.compare(0, 18, "obupdate_rollback\\") != 0 && content != "<dir>")
          wrong += "  " + folder + path + ": " + content + "\n";
      }
      // Killed while a file there is replaced, its owner's version lies in
      // the linked folder's rollback folder, which the next run puts back.
      const auto backed_up = [&](const std::string& relative, const std::string& content) {
        for (const auto& [kept, kept_content] : there)
          if (kept.compare(0, 18, "obupdate_rollback\\") == 0 && kept_content == content &&
              kept.size() > relative.size() && kept.compare(kept.size() - relative.size() - 1, std::string::npos,
                                                            "\\" + relative) == 0)
            return true;
        return false;
      };
      for (const auto& [path, content] : world.linked) {
        if (path.compare(0, folder.size(), folder) != 0 || content == "<dir>") continue;
        const std::string relative = path.substr(folder.size());
        if (!there.count(relative) && !backed_up(relative, content)) wrong += "  " + path + " gone\n";
      }
    }
    return wrong;
  }
  // After a run that ends with the old version: what each link leads to is
  // as its owner had it (our rollback folder aside, which a held file may
  // keep for a later run).
  std::string JudgeLinkedAsTheOwnerHadIt(const World& world) const {
    std::string wrong;
    for (const auto& [folder, outside] : world.links) {
      if (!IsLink(install_ + "\\" + folder.substr(0, folder.size() - 1))) continue;
      Tree owners;
      for (const auto& [path, content] : world.linked)
        if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0)
          owners[path.substr(folder.size())] = content;
      Tree there = Snapshot(outside);
      for (auto it = there.begin(); it != there.end();)
        it = it->first.compare(0, 18, "obupdate_rollback\\") == 0 ? there.erase(it) : std::next(it);
      if (there != owners) wrong += "  " + folder + ":\n" + Describe(there);
    }
    return wrong;
  }
  static constexpr char kLinkedFolder[] = "data\\";
  static constexpr char kLinkedExtra[] = "lib\\plugins\\";

  // Whether `content` is one of the user's files, as written or as a repair
  // install wrote it anew.
  static bool IsUsers(const World& world, const std::string& content) {
    return world.user_contents.count(content) || world.user_contents.count(RepairedBack(content));
  }
  static std::string RepairedBack(const std::string& content) {
    const std::string mark = " repaired";
    return content.size() > mark.size() && content.compare(content.size() - mark.size(), mark.size(), mark) == 0
               ? content.substr(0, content.size() - mark.size())
               : std::string();
  }
  // The install folder as the checks of old and new judge it: what the
  // update kept of the user's under a name of its own is the user's
  // business, counted by LostUserFiles. After a lost journal, nothing tells
  // the files of a swapped folder (the update's, a repair's) from the
  // user's: those it kept beside the old folder's may stay too, as the
  // update's files new to the install do.
  Tree Judged(const World& world, Tree install) const {
    std::set<std::string> versions;
    for (const Tree* version : {&old_install_, &new_install_})
      for (const auto& [path, content] : *version) versions.insert({content, Repaired(content)});
    for (auto it = install.begin(); it != install.end();) {
      const bool expected = old_install_.count(it->first) || new_install_.count(it->first);
      const bool kept = it->first.find("(kept by the update") != std::string::npos;
      const bool may_stay = IsUsers(world, it->second) || (kept && it->second == "<dir>") ||
                            world.made_folders.count(it->first) ||
                            (kept && world.journal_lost && versions.count(it->second));
      it = !expected && may_stay ? install.erase(it) : std::next(it);
    }
    return install;
  }
  // The user's files that are nowhere in the install folder (nor behind the
  // links the user made), described.
  std::string LostUserFiles(const World& world, const Tree& install) const {
    std::set<std::string> found;
    for (const auto& [path, content] : install) found.insert(content);
    for (const auto& [folder, outside] : world.links)
      for (const auto& [path, content] : Snapshot(outside)) found.insert(content);
    std::string lost;
    for (const std::string& content : world.user_contents)
      if (!found.count(content) && !found.count(content + " repaired")) lost += "  " + content + "\n";
    return lost;
  }

  bool Deleted(const World& world, const std::string& path) const {
    for (const std::string& folder : world.deleted)
      if (path.compare(0, folder.size(), folder) == 0) return true;
    return false;
  }
  // Whether the update brings `path` (installed_upd.xml for the new manifest).
  bool Brought(const std::string& path) const {
    const auto old_entry = old_install_.find(path), new_entry = new_install_.find(path);
    return new_entry != new_install_.end() && (old_entry == old_install_.end() || old_entry->second != new_entry->second);
  }
  // A file of the old version as it may be now: old, repaired, or deleted.
  bool OldFileAsItMayBe(const World& world, const std::string& path, const Tree& install) const {
    const auto found = install.find(path);
    if (found == install.end()) return Deleted(world, path);
    const std::string& old = old_install_.at(path);
    // Where the user deleted it, the update's file was new to the install,
    // and may stay after a lost journal.
    const auto brought = new_install_.find(path);
    const auto owner = world.linked.find(path);
    if (owner != world.linked.end() && owner->second == found->second) return true;
    return found->second == old || (world.repaired && found->second == Repaired(old)) ||
           (world.journal_lost && Deleted(world, path) && brought != new_install_.end() &&
            found->second == brought->second);
  }

  bool CameBack(const World& world, const std::string& path, const std::string& content) const {
    const auto deleted = world.deleted_extras.find(path);
    return (world.journal_lost || world.copied_to_another_volume) && deleted != world.deleted_extras.end() &&
           deleted->second == content;
  }

  std::string JudgeNew(const World& world, const Tree& install) const {
    std::string wrong;
    for (const auto& [path, content] : new_install_) {
      const auto found = install.find(path);
      if (Brought(path) ? found == install.end() || found->second != content
                        : !OldFileAsItMayBe(world, path, install))
        wrong += "  " + path + "\n";
    }
    for (const auto& [path, content] : install) {
      const auto owner = world.linked.find(path);
      if (!new_install_.count(path) && (owner == world.linked.end() || owner->second != content) &&
          !CameBack(world, path, content))
        wrong += "  " + path + " (not in the new version)\n";
    }
    return wrong;
  }
  std::string JudgeOld(const World& world, const Tree& install) const {
    std::string wrong;
    for (const auto& [path, content] : old_install_)
      if (!OldFileAsItMayBe(world, path, install)) wrong += "  " + path + "\n";
    for (const auto& [path, content] : install) {
      if (old_install_.count(path)) continue;
      const auto owner = world.linked.find(path);
      const bool may_stay = (world.journal_lost && new_install_.count(path) && new_install_.at(path) == content) ||
                            (owner != world.linked.end() && owner->second == content) ||
                            world.made_folders.count(path) || CameBack(world, path, content);
      if (!may_stay) wrong += "  " + path + " (not in the old version)\n";
    }
    return wrong;
  }

  // Every file of the old version written anew, as its installer would:
  // new content, a new time, the read-only bit cleared. The user's files
  // are not the installer's to write (it would overwrite what stands at
  // their names now, Orbelin's defaults say).
  void Repair(const World& world) {
    for (const auto& [path, content] : old_install_) {
      if (content == "<dir>" || IsUsers(world, content)) continue;
      const std::string file = install_ + "\\" + path;
      ::SetFileAttributesW(LongPath(file).c_str(), FILE_ATTRIBUTE_NORMAL);
      WriteFile(file, Repaired(content));
    }
  }
  // The install folder without our own rollback folder, which may keep what
  // it could not delete yet (a file still held open) for a later run.
  // Names Orbelin changed in case only are judged as the versions spell them.
  Tree InstalledVersion() const {
    std::map<std::wstring, std::string> spelled;
    for (const Tree* version : {&old_install_, &new_install_})
      for (const auto& [path, content] : *version) spelled[platform::FoldedName(path)] = path;
    Tree tree;
    for (const auto& [path, content] : Snapshot(install_)) {
      if (path.find("obupdate_rollback\\") != std::string::npos) continue;
      const auto version = spelled.find(platform::FoldedName(path));
      tree[version == spelled.end() ? path : version->second] = content;
    }
    return tree;
  }
  // Removes about half of the staged files, as one pass of a cleaner would.
  void CleanOnePass(std::mt19937& rng) {
    for (const auto& [path, content] : Listing(staging_))
      if (content != "<dir>" && rng() % 2 == 0) ::DeleteFileW(LongPath(staging_ + "\\" + path).c_str());
  }
  void DamageJournal(const char* name, std::mt19937& rng) {
    const std::string path = RollbackFolder() + "\\" + name;
    if (FileExists(path)) WriteFile(path, rng() % 2 ? "" : "obupdate-journal 3\nbackup\told\n");
  }
  // Neither copy of the journal can be read (both damaged, perhaps by two faults).
  bool JournalLost() const {
    for (const char* name : {"journal", "journal.2"}) {
      update::Plan plan;
      if (update::ParseJournal(ReadFile(RollbackFolder() + "\\" + name), &plan)) return false;
    }
    return true;
  }
  // What Orbelin does at the close of run `run`, chosen by `rng`, made when
  // the returned change is called; false when what it would change is not
  // as the plan saw it. Its folders elsewhere go under `elsewhere`.
  std::function<bool()> AtTheClose(int kind, std::mt19937& rng, int run, const std::string& elsewhere,
                                   const std::string& pristine, World& world) {
    const std::string mark = " in run " + std::to_string(run);
    const char* const replaced[] = {"readme.txt", "data\\shared.txt", "lib\\x.dll"};
    const std::string file = replaced[rng() % (kind == kFileTurnedFolder || kind == kFileTurnedLink ? 2 : 3)];
    const auto plain_file = [this](const std::string& name) {
      const size_t slash = name.rfind('\\');
      const std::string path = install_ + "\\" + name;
      return FileExists(path) && !IsLink(path) &&
             (slash == std::string::npos || !IsLink(install_ + "\\" + name.substr(0, slash)));
    };
    const auto writable = [this](const std::string& name) {
      const std::string path = install_ + "\\" + name;
      ::SetFileAttributesW(LongPath(path).c_str(), FILE_ATTRIBUTE_NORMAL);
      return path;
    };
    switch (kind) {
      case kFileTurnedFolder:
        return [=, &world] {
          const std::string content = "Orbelin's file at " + file + mark;
          if (!plain_file(file) || !::DeleteFileW(LongPath(writable(file)).c_str())) return false;
          WriteFile(install_ + "\\" + file + "\\orbelin.txt", content);
          old_install_.erase(file);
          world.user_contents.insert(content);
          world.made_folders.insert(file + "\\");
          world.orbelin_wrote = true;
          return true;
        };
      case kFolderTurnedFile:
        return [=, &world] {
          const std::string data = install_ + "\\data", content = "Orbelin's file at data" + mark;
          if (!DirExists(data) || IsLink(data) || world.orbelin_wrote) return false;
          RemoveTree(data);
          WriteFile(data, content);
          world.deleted.push_back("data\\");
          world.user_contents.insert(content);
          world.orbelin_wrote = true;
          return true;
        };
      case kFolderTurnedLink: {
        // Merged, swapped, or new to the install: moved elsewhere (or made
        // there) by its owner, and linked back.
        const char* const folders[] = {"data", "lib", "plugins"};
        const std::string name = folders[rng() % 3];
        return [=, &world] {
          const std::string path = install_ + "\\" + name, there = elsewhere + "\\" + name;
          if (!world.links.empty() || IsLink(path) || FileExists(path) || DirExists(path) == (name == "plugins"))
            return false;
          RemoveTree(there);
          if (DirExists(path)) {
            CopyTree(path, there);
            RemoveTree(path);
          }
          WriteFile(there + "\\theirs.txt", "the owner's file" + mark);
          if (!MakeLink(path, there)) return false;
          for (const auto& [entry, content] : Snapshot(there)) world.linked[name + "\\" + entry] = content;
          world.linked[name + "\\"] = "<dir>";
          world.links.push_back({name + "\\", there});
          return true;
        };
      }
      case kFileTurnedLink:
        // Under Wine a file link looks like a plain file: shown as one.
        return [=] {
          if (!plain_file(file)) return false;
          ShowTagged({install_ + "\\" + file}, IO_REPARSE_TAG_SYMLINK);
          return true;
        };
      case kNewFolderMade:
        return [=, &world] {
          const std::string plugins = install_ + "\\plugins", content = "Orbelin's plugin" + mark;
          if (DirExists(plugins) || FileExists(plugins)) return false;
          WriteFile(plugins + "\\orbelin.dll", content);
          WriteFile(plugins + "\\x\\orbelin.txt", content + ", deeper");  // in a folder the update brings too
          world.user_contents.insert({content, content + ", deeper"});
          world.made_folders.insert({"plugins\\", "plugins\\x\\"});
          world.orbelin_wrote = true;
          return true;
        };
      case kReplacedFileDeleted:
        return [=] {
          if (!plain_file(file) || !::DeleteFileW(LongPath(writable(file)).c_str())) return false;
          old_install_.erase(file);
          return true;
        };
      case kReplacedFileRewritten:
        return [=] {
          if (!plain_file(file)) return false;
          const std::string content = "Orbelin's " + file + mark;
          WriteFile(writable(file), content);
          old_install_[file] = content;
          return true;
        };
      case kStagedFileRewritten:
      case kStagedFileDeleted: {
        const char* const staged[] = {"data\\shared.txt", "lib\\sub\\z.dll", "plugins\\p.dll"};
        const std::string name = staged[rng() % 3];
        return [=] {
          const std::string path = staging_ + "\\" + name;
          if (Snapshot(staging_) != old_staging_) return false;
          if (kind == kStagedFileDeleted) return ::DeleteFileW(LongPath(path).c_str()) != FALSE;
          // Downloaded again: what Orbelin stages from now on.
          const std::string content = ReadFile(path) + ", staged again" + mark;
          WriteFile(path, content);
          WriteFile(pristine + "\\" + name, content);
          old_staging_[name] = new_install_[name] = content;
          return true;
        };
      }
      case kCaseOnlyRename: {
        const bool folder = rng() % 2 == 0;
        return [=] {
          if (folder ? !DirExists(install_ + "\\lib") || IsLink(install_ + "\\lib") : !plain_file("data\\shared.txt"))
            return false;
          const std::string from = folder ? "lib" : "data\\shared.txt", to = folder ? "LIB" : "data\\SHARED.TXT";
          return ::MoveFileW(LongPath(install_ + "\\" + from).c_str(), LongPath(install_ + "\\" + to).c_str()) !=
                 FALSE;
        };
      }
      default:  // not closed: nothing changes
        return [] { return true; };
    }
  }
  // How a run that meets `kind` at its close ends, unless killed.
  static InstallStatus PromisedAfter(int kind) {
    switch (kind) {
      case kFileTurnedLink:
        return InstallStatus::kRolledBack;
      case kStagedFileDeleted:
        return InstallStatus::kStagingIncomplete;
      case kNotClosedAtFirst:
      case kNotClosedBeforeTheCommit:
        return InstallStatus::kApplicationRunning;
      default:
        return InstallStatus::kInstalled;
    }
  }

  // Staged again as a new download: the same content, new times.
  void StageAfresh(const std::string& pristine) {
    RemoveTree(staging_);
    CopyTree(pristine, staging_);
    for (const auto& [path, content] : Listing(staging_))
      if (content != "<dir>") WriteFile(staging_ + "\\" + path, ReadFile(staging_ + "\\" + path));
  }
};

TEST_F(Campaign, RandomFaultsAlwaysEndWhole) {
  const char* wanted = std::getenv("OBTEST_CAMPAIGN_TRIALS");
  const int trials = wanted ? std::atoi(wanted) : 2000;
  const char* first = std::getenv("OBTEST_CAMPAIGN_SEED");
  const unsigned base_seed = first ? static_cast<unsigned>(std::strtoul(first, nullptr, 10)) : 20261217;
  // OBTEST_CAMPAIGN_PART=i/n runs the i-th of n equal ranges of the trials
  // (counted from 0), so that a suite can run the campaign side by side.
  int first_trial = 0, end_trial = trials;
  if (const char* part = std::getenv("OBTEST_CAMPAIGN_PART")) {
    int index = 0, parts = 0;
    ASSERT_TRUE(std::sscanf(part, "%d/%d", &index, &parts) == 2 && parts > 0 && index >= 0 && index < parts)
        << "OBTEST_CAMPAIGN_PART=" << part << ": expected i/n with 0 <= i < n";
    first_trial = static_cast<int>(static_cast<long long>(trials) * index / parts);
    end_trial = static_cast<int>(static_cast<long long>(trials) * (index + 1) / parts);
  }
  const std::string own = std::to_string(::GetCurrentProcessId());
  std::vector<std::string> other_volumes;
  if (DirExists("T:\\")) other_volumes.push_back("T:\\obcampaign" + own);
  if (DirExists("K:\\")) other_volumes.push_back("K:\\obcampaign" + own);
  const std::string user = dir_ / "user files", pristine = dir_ / "pristine", outside = dir_ / "outside",
                    outside_plugins = dir_ / "outside plugins", elsewhere = dir_ / "elsewhere";
  const std::string home_install = install_, home_staging = staging_;
  long drawn[kFaultKinds] = {};
  long stuck = 0, mixed = 0, lost = 0, through_link = 0, otherwise = 0, failed_trials = 0;
  long failed_with[kFaultKinds] = {};
  int trials_run = 0;
  for (int trial = first_trial; trial < end_trial; ++trial, ++trials_run) {
    const unsigned seed = base_seed + trial;
    std::mt19937 rng(seed), at_close(seed ^ 0x5eed38u);
    std::mt19937 cuts(seed ^ 0x5eed0c7u);
    const std::string context = "seed " + std::to_string(seed) + " (replay: OBTEST_CAMPAIGN_SEED=" +
                                std::to_string(seed) + " OBTEST_CAMPAIGN_TRIALS=1)";
    for (const std::string& volume : other_volumes) RemoveTree(volume);
    RemoveTree(home_install + " moved");
    install_ = home_install;
    staging_ = home_staging;
    const unsigned where = rng() % 8;
    if (where == 0 && DirExists("T:\\")) {
      staging_ = "T:\\obcampaign" + own + "\\obupdate_temp";
      ++drawn[kStagingOnAnotherVolume];
    } else if (where == 1 && DirExists("K:\\")) {
      install_ = "K:\\obcampaign" + own + "\\Orbelin";
      ++drawn[kCoarseTimeVolume];
    }
    RemoveTree(home_staging);
    RemoveTree(home_install);  // a link left in it goes itself
    RemoveTree(outside);
    RemoveTree(outside_plugins);
    RemoveTree(elsewhere);
    LayOut();
    const bool extras = rng() % 2 == 0;
    if (extras) {
      // Fewer renames than lib's file-by-file road: lib is swapped, carrying them over.
      WriteFile(install_ + "\\lib\\user.ini", "the user's");
      WriteFile(install_ + "\\lib\\plugins\\p.dll", "the user's plugin");
      old_install_ = Snapshot(install_);
      for (const char* path : {"lib\\user.ini", "lib\\plugins\\", "lib\\plugins\\p.dll"}) new_install_[path] = old_install_[path];
      ++drawn[kExtras];
    }
    // The swap's remains: a folder of them that stays, whatever a run does, in this trial.
    const bool leftover = rng() % 10 == 0;
    if (leftover) ++drawn[kLeftoverStays];
    RemoveTree(pristine);
    CopyTree(staging_, pristine);
    Unflushed unflushed = UnflushedFiles(staging_);
    // A staging folder written again: by a download, not flushed.
    const auto staged_anew = [&] {
      for (const auto& file : UnflushedFiles(staging_)) unflushed.insert(file);
    };
    RemoveTree(user);
    WriteFile(user + "\\precious.txt", "mine");
    const Tree user_before = Snapshot(user);
    World world;
    std::set<int> met_at_the_close;  // the changes drawn at a close in this trial
    const int parts_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    if (extras) world.user_contents = {"the user's", "the user's plugin"};
    bool ended_new = false;
    for (int run = 0; run < 5 && !ended_new; ++run) {
      update::DiskFaults faults;
      std::vector<update::DiskEvent> events;
      faults.record = &events;
      if (rng() % 3 != 0) {
        faults.abandon_after = static_cast<long>(rng() % 50);
        ++drawn[kKill];
      }
      platform::ScopedHandle busy;
      if (rng() % 8 == 0) {
        ++drawn[kBusyFile];
        // In a merged folder, or in one the update swaps whole.
        const char* const held[] = {"\\readme.txt", "\\data\\shared.txt", "\\lib\\sub\\y.dll",
                                    "\\lib\\plugins\\p.dll"};
        busy = HoldFile(install_ + held[rng() % (extras ? 4 : 3)]);
      }
      if (leftover) {
        faults.fail_path = platform::FullPath(RollbackFolder() + "\\old.swapped\\lib\\sub\\");
        faults.fail_path_error = ERROR_ACCESS_DENIED;
      }
      // Right before the first change, a program we don't close writes into lib.
      std::function<void()> between;
      if (rng() % 8 == 0) {
        const std::string synced = "synced in run " + std::to_string(run);
        between = [&, synced] {
          if (!DirExists(install_ + "\\lib") || IsLink(install_ + "\\lib")) return;
          WriteFile(install_ + "\\lib\\" + synced + ".txt", synced);
          world.user_contents.insert(synced);
          ++drawn[kWrittenAfterThePlan];
        };
      }
      // Orbelin still runs until the first change: before it is closed, it
      // deletes its settings file, an extra of lib's.
      if (extras && rng() % 8 == 0) {
        between = [&, before = between] {
          if (before) before();
          const std::string settings = install_ + "\\lib\\user.ini";
          const std::string content = ReadFile(settings);
          if (IsLink(install_ + "\\lib") || (content != "the user's" && content != Repaired("the user's"))) return;
          ::SetFileAttributesW(LongPath(settings).c_str(), FILE_ATTRIBUTE_NORMAL);
          if (!::DeleteFileW(LongPath(settings).c_str())) return;
          old_install_.erase("lib\\user.ini");
          new_install_.erase("lib\\user.ini");
          world.user_contents.erase("the user's");
          world.deleted_extras["lib\\user.ini"] = content;
          ++drawn[kExtraTakenAfterThePlan];
        };
      }
      // In a run that begins afresh, right before its first change, Orbelin
      // (which runs until it is closed there) changes what the plan saw, or
      // won't close. Drawn by a generator of their own, so that each seed's
      // other draws stay as they were.
      int refused_at = 0, made_at_the_close = -1;
      std::optional<InstallStatus> promised;
      if (!busy.valid() && !DirExists(RollbackFolder()) && at_close() % 2 == 0) {
        const int kind = kFileTurnedFolder + static_cast<int>(at_close() % (kFaultKinds - kFileTurnedFolder));
        if (kind == kNotClosedAtFirst) refused_at = 1;
        if (kind == kNotClosedBeforeTheCommit) refused_at = 2;
        between = [&, before = between, kind, change = AtTheClose(kind, at_close, run, elsewhere, pristine, world)] {
          if (before) before();
          // What the run must end with, where nothing else of the trial's makes it otherwise.
          const bool plain = Snapshot(staging_) == old_staging_ && world.links.empty() && world.deleted.empty() &&
                             !world.repaired && !world.journal_lost && !world.mark_lost;
          if (!change()) return;
          made_at_the_close = kind;
          met_at_the_close.insert(kind);
          ++drawn[kind];
          if (plain) promised = PromisedAfter(kind);
        };
        if (std::getenv("OBTEST_CAMPAIGN_TRACE")) std::printf("run %d: at the close, %s\n", run, kFaultNames[kind]);
      }
      bool killed = false;
      InstallReport report;
      try {
        report = Install(&faults, between, refused_at);
      } catch (const update::Abandoned&) {
        killed = true;
      }
      ShowTagged({}, 0);
      busy.reset();
      Follow(events, -1, &unflushed);
      if (killed && cuts() % 2 == 0) {
        const Loss loss = static_cast<Loss>(cuts() % 3);
        for (auto file = unflushed.begin(); file != unflushed.end();) {
          if (!file->second) {
            ++file;
            continue;
          }
          LoseData(file->first, loss);
          file = unflushed.erase(file);
        }
        ++drawn[kPowerCut];
      }
      std::string through = world.links.empty() ? "" : JudgeLinked(world);
      EXPECT_EQ("", through) << context << ", run " << run << ": through the link";
      const Tree install = Judged(world, InstalledVersion());
      world.was_new = world.was_new || JudgeNew(world, install).empty();
      if (std::getenv("OBTEST_CAMPAIGN_TRACE"))
        std::printf("run %d: abandon_after %ld, killed %d, status %d\n", run, faults.abandon_after, killed,
                    static_cast<int>(report.status));
      if (!killed) {
        std::string wrong;
        switch (report.status) {
          case InstallStatus::kInstalled:
            wrong = JudgeNew(world, install);
            break;
          case InstallStatus::kUndoIncomplete:
            break;  // the journal stays: the next run finishes the undo
          default: {
            // The previous version: the old one, or the new one where a run
            // killed after its commit had installed it.
            const std::string as_new = JudgeNew(world, install);
            wrong = as_new.empty() ? as_new : JudgeOld(world, install);
            break;
          }
        }
        if (!wrong.empty()) ++mixed;
        EXPECT_EQ("", wrong) << context << ", run " << run << ", status " << static_cast<int>(report.status)
                             << ": not whole\n"
                             << Describe(install);
        if (promised && *promised != report.status) ++otherwise;
        if (promised) {
          EXPECT_EQ(static_cast<int>(*promised), static_cast<int>(report.status))
              << context << ", run " << run << ": after " << kFaultNames[made_at_the_close] << "\n"
              << update::DescribeInstallFailure(report);
        }
        if (made_at_the_close == kFileTurnedLink && report.status == InstallStatus::kInstalled)
          through += "  the update went through the file link\n";
        if (report.status != InstallStatus::kInstalled && report.status != InstallStatus::kUndoIncomplete &&
            !world.journal_lost && !JudgeNew(world, install).empty()) {
          const std::string changed = JudgeLinkedAsTheOwnerHadIt(world);
          EXPECT_EQ("", changed) << context << ", run " << run << ", status " << static_cast<int>(report.status)
                                 << ": behind a link, not as its owner had it";
          through += changed;
        }
        if (report.status != InstallStatus::kUndoIncomplete) {
          const std::string gone = LostUserFiles(world, InstalledVersion());
          if (!gone.empty()) ++lost;
          EXPECT_EQ("", gone) << context << ", run " << run << ": files of the user's lost\n"
                              << Describe(Snapshot(install_));
        }
        ended_new = report.status == InstallStatus::kInstalled ||
                    (report.status == InstallStatus::kNothingStaged && JudgeNew(world, install).empty());
        // Told the staging folder is incomplete, Orbelin stages the update again.
        if (made_at_the_close == kStagedFileDeleted && report.status == InstallStatus::kStagingIncomplete) {
          RemoveTree(staging_);
          CopyTree(pristine, staging_);
        }
      }
      if (!through.empty()) ++through_link;
      if (!killed || ended_new) continue;
      // Between runs: what the world does to the folders.
      // Over an interrupted install of the update over the old version.
      const bool interrupted = !world.was_new && FileExists(RollbackFolder() + "\\journal") &&
                               !FileExists(RollbackFolder() + "\\committed");
      const std::string mark = platform::ExtractFilePath(staging_) + "obupdate.staging.incomplete";
      const bool recorded = interrupted || FileExists(mark);
      // Killed with lib swapped and the user's settings not carried over yet,
      // a rare moment: half the time, Orbelin, started by the user on the
      // half-installed folder, writes its defaults there.
      const std::string lib = install_ + "\\lib";
      if (extras && interrupted && DirExists(lib) && !IsLink(lib) && !FileExists(lib + "\\user.ini") &&
          rng() % 2 == 0) {
        WriteFile(lib + "\\user.ini", "Orbelin's defaults");
        world.user_contents.insert("Orbelin's defaults");
        ++drawn[kTwoFilesForOneName];
        continue;
      }
      const unsigned change = rng() % 15;
      if (std::getenv("OBTEST_CAMPAIGN_TRACE")) std::printf("  then %u\n", change);
      switch (change) {
        case 0:
          RemoveTree(staging_);
          ++drawn[kStagingCleaned];
          break;
        case 1:
          if (recorded) {
            CleanOnePass(rng);
            ++drawn[kStagingCleanedInPasses];
          }
          break;
        case 2:
          RemoveTree(staging_);
          CopyTree(pristine, staging_);
          staged_anew();
          ++drawn[kStagedAgain];
          break;
        case 3:
          if (install_ == home_install && ::MoveFileA(install_.c_str(), (install_ + " moved").c_str())) {
            install_ += " moved";
            ++drawn[kInstallRenamed];
          }
          break;
        case 4:
          if (install_ == home_install && !other_volumes.empty()) {
            const std::string moved = other_volumes[rng() % other_volumes.size()] + "\\Orbelin";
            CopyTree(install_, moved);
            RemoveTree(install_);
            install_ = moved;
            world.copied_to_another_volume = true;
            ++drawn[kInstallMovedToAnotherVolume];
          }
          break;
        case 5: {
          const std::string folder = rng() % 2 ? "data\\" : "plugins\\";
          if (interrupted && !world.orbelin_wrote && DirExists(install_ + "\\" + folder)) {
            // Where the folder is a link now, the user deletes the link.
            const std::string path = install_ + "\\" + folder.substr(0, folder.size() - 1);
            if (IsLink(path)) {
              RemoveLink(path);
            } else {
              RemoveTree(path);
            }
            world.deleted.push_back(folder);
            ++drawn[kInstallFolderDeleted];
          }
          break;
        }
        case 6:
          if (interrupted && world.links.empty() && !world.orbelin_wrote) {
            Repair(world);
            world.repaired = true;
            ++drawn[kRepaired];
          }
          break;
        case 7:
          if (FileExists(RollbackFolder() + "\\journal")) {
            DamageJournal(rng() % 2 ? "journal" : "journal.2", rng);
            world.journal_lost = world.journal_lost || JournalLost();
            ++drawn[kOneJournalCopyDamaged];
          }
          break;
        case 8:
          if (FileExists(RollbackFolder() + "\\journal")) {
            DamageJournal("journal", rng);
            DamageJournal("journal.2", rng);
            world.journal_lost = true;
            ++drawn[kBothJournalCopiesDamaged];
          }
          break;
        case 9:
          if (FileExists(mark)) {
            WriteFile(mark, rng() % 2 ? "" : "obupdate-mark 1\nplan\n");
            world.mark_lost = true;
            ++drawn[kMarkDamaged];
          }
          break;
        case 10:
          if (recorded && rng() % 2) {
            CleanOnePass(rng);
            ++drawn[kStagingCleanedInPasses];
          }
          break;
        case 11: {
          const std::string folder = install_ + "\\" + kLinkedFolder;
          if (interrupted && world.links.empty() && !world.repaired && !world.orbelin_wrote && DirExists(folder) &&
              !IsLink(folder)) {
            RemoveTree(folder);
            WriteFile(outside + "\\shared.txt", "the owner's shared.txt");
            WriteFile(outside + "\\notes.txt", "the owner's notes");
            ASSERT_TRUE(MakeLink(folder.substr(0, folder.size() - 1), outside)) << context;
            world.deleted.push_back(kLinkedFolder);
            for (const auto& [path, content] : Snapshot(outside)) world.linked[kLinkedFolder + path] = content;
            world.links.push_back({kLinkedFolder, outside});
            ++drawn[kFolderReplacedByLink];
          }
          break;
        }
        case 12: {
          // The user puts a link in the place of the plugins folder (carried over already, or not).
          const std::string plugins = lib + "\\plugins";
          if (extras && interrupted && world.links.empty() && !world.repaired && DirExists(lib) && !IsLink(lib)) {
            if (DirExists(plugins)) {
              RemoveTree(plugins);
              world.user_contents.erase("the user's plugin");
            }
            WriteFile(outside_plugins + "\\theirs.dll", "the owner's plugin");
            ASSERT_TRUE(MakeLink(plugins, outside_plugins)) << context;
            world.deleted.push_back(kLinkedExtra);
            for (const auto& [path, content] : Snapshot(outside_plugins)) world.linked[kLinkedExtra + path] = content;
            world.links.push_back({kLinkedExtra, outside_plugins});
            ++drawn[kLinkAtAnExtra];
          }
          break;
        }
        default:
          break;
      }
    }
    EXPECT_EQ(user_before, Snapshot(user)) << context;
    // The faults are over: the update staged whole again if need be (as a new
    // download after a lost journal or mark: nothing proves a staging folder whole
    // then), and two runs at most install everything; Orbelin stages the
    // update again between them when the first says it was left incomplete.
    const auto stage_again = [&] {
      if (world.journal_lost || world.mark_lost) {
        StageAfresh(pristine);
      } else if (Snapshot(staging_) != old_staging_) {
        RemoveTree(staging_);
        CopyTree(pristine, staging_);
      }
    };
    if (!ended_new) stage_again();
    for (int run = 0; run < 2 && !ended_new; ++run) {
      const InstallReport report = Install();
      ended_new = (report.status == InstallStatus::kInstalled || report.status == InstallStatus::kNothingStaged) &&
                  JudgeNew(world, Judged(world, InstalledVersion())).empty() && Snapshot(staging_).empty();
      if (report.status == InstallStatus::kStagingIncomplete) {
        stage_again();
      }
    }
    if (!ended_new) ++stuck;
    EXPECT_TRUE(ended_new) << context << ": stuck\n"
                           << Describe(Snapshot(install_)) << "staging:\n"
                           << Describe(Snapshot(staging_));
    // What a file held open kept in the rollback folder goes with the next run.
    if (DirExists(RollbackFolder())) {
      EXPECT_TRUE(Succeeded(Install())) << context;
    }
    EXPECT_FALSE(DirExists(RollbackFolder())) << context;
    const std::string gone = LostUserFiles(world, InstalledVersion());
    if (!gone.empty()) ++lost;
    EXPECT_EQ("", gone) << context << ": files of the user's lost at the end\n" << Describe(Snapshot(install_));
    const int parts_now = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    if (parts_now != parts_before) {
      ++failed_trials;
      for (const int kind : met_at_the_close) ++failed_with[kind];
      // OBTEST_CAMPAIGN_ALL=1 goes on, to count which draws fail.
      if (!std::getenv("OBTEST_CAMPAIGN_ALL")) break;
    }
  }
  for (const std::string& volume : other_volumes) RemoveTree(volume);
  std::printf("campaign: %d trials (seeds %u to %u); faults drawn:", trials_run, base_seed + first_trial,
              base_seed + end_trial - 1);
  for (int kind = 0; kind < kFaultKinds; ++kind) std::printf(" %s %ld,", kFaultNames[kind], drawn[kind]);
  std::printf(
      " stuck %ld, mixed %ld, files of the user's lost %ld, changes through an unrecorded link %ld, runs that "
      "ended otherwise than promised %ld\n",
      stuck, mixed, lost, through_link, otherwise);
  if (failed_trials > 0) {
    std::printf("campaign: %ld trials failed; of them, with at a close:", failed_trials);
    for (int kind = kFileTurnedFolder; kind < kFaultKinds; ++kind) std::printf(" %s %ld,", kFaultNames[kind], failed_with[kind]);
    std::printf("\n");
  }
}

}  // namespace
