#include "program/install/close_check.h"

#include <map>
#include <unordered_map>
#include <vector>

#include "platform/fs.h"
#include "platform/two_threads.h"
#include "platform/text.h"
#include "program/install/entry_paths.h"

namespace update {
namespace {

using platform::FileFacts;
using platform::Presence;

// From about this many staged files in a folder, a listing of it costs less
// than a probe of each; from about this many in all, a second thread pays
// for its start.
constexpr size_t kFilesWorthAListing = 96;
constexpr size_t kFilesWorthASecondThread = 512;

// A few ticks of the clocks that stamp folder times (Windows' 15.6 ms, Linux's 4 ms).
constexpr std::uint64_t kRacyMargin = 50 * 10000;


// Whether what the install folder holds at an entry's place, `found` (none:
// nothing), is still what the plan made of it.
bool AsPlanned(const Entry& entry, const FileFacts* found) {
  switch (TraitsOf(entry.kind).place) {
    case PlannedPlace::kNothingOrReplaced:
      return entry.replaces ? found && !found->IsLink() : !found;
    case PlannedPlace::kNothingOrAFile:
      return entry.replaces ? found && found->IsFile() : !found;
    case PlannedPlace::kFolder:
      return found && found->IsFolder();
    case PlannedPlace::kFolderLink:
      return found && found->IsFolderLink();
    case PlannedPlace::kAnythingButALink:
      return !found || !found->IsLink();
  }
  return false;
}

// The folder an entry's place is in, relative, and its name there.
std::string FolderOf(const Entry& entry) { return ParentOf(TargetRelative(entry)); }
std::string NameOf(const Entry& entry) { return platform::ExtractFileName(TargetRelative(entry)); }

class CloseCheck {
 public:
  CloseCheck(const Plan& plan, std::string* what) : plan_(plan), what_(*what) {}

  AtTheClose InstallFolderAsPlanned(bool keeps_times) {
    for (const auto& [relative, seen] : plan_.folders_seen) {
      const std::string folder = plan_.install + relative;
      FileFacts now;
      const Presence found = platform::Probe(folder, &now);
      if (seen.facts.attributes == 0) {
        if (found != Presence::kAbsent) return Found(AtTheClose::kChanged, folder);
        continue;
      }
      const bool still = seen.facts.IsFolderLink() ? found == Presence::kLink : found == Presence::kFolder;
      if (!still) return Found(AtTheClose::kChanged, folder);
      if (MayHaveChanged(seen, now, keeps_times) && !ListedAsPlanned(relative))
        return Found(AtTheClose::kChanged, what_);
    }
    return AtTheClose::kHolds;
  }

  // Each staged file looked at: one by one where a folder holds a few, from
  // a listing of the folder where it holds many (under Wine here a probe is
  // about 5.7 us, a listing 0.26 ms and 3 us an entry). Orbelin is closed
  // meanwhile: on a machine of more than one core, two threads share the
  // folders of a large update, as a listing waits on the system for much of
  // its time (about 1.5 times as fast under Wine here).
  AtTheClose StagedFilesAsPlanned() {
    std::map<std::string, std::vector<size_t>> by_folder;
    size_t files = 0;
    for (size_t i = 0; i < plan_.entries.size(); ++i) {
      if (!IsStagedFile(plan_.entries[i].kind)) continue;
      by_folder[ParentOf(plan_.entries[i].path)].push_back(i);
      ++files;
    }
    std::vector<const std::vector<size_t>*> folders;
    std::vector<std::string> names;
    for (const auto& [folder, in_it] : by_folder) {
      names.push_back(folder);
      folders.push_back(&in_it);
    }
    std::vector<AtTheClose> found(plan_.entries.size(), AtTheClose::kHolds);
    platform::OnTwoThreads(folders.size(), files >= kFilesWorthASecondThread,
                           [&](size_t n) { LookAtStaged(names[n], *folders[n], &found); });
    for (size_t i = 0; i < found.size(); ++i)
      if (found[i] != AtTheClose::kHolds) return Found(found[i], StagedPath(plan_, plan_.entries[i]));
    return AtTheClose::kHolds;
  }

 private:
  // The staged files `files` of the staging folder's `folder` compared with
  // the plan, each one's verdict into `found`.
  void LookAtStaged(const std::string& folder, const std::vector<size_t>& files, std::vector<AtTheClose>* found) const {
    std::unordered_map<std::wstring, FileFacts> listed;
    const bool list = files.size() >= kFilesWorthAListing &&
                      platform::ListFolder(plan_.staging + folder, [&](const std::string& name, const FileFacts& f) {
                        listed.emplace(platform::FoldedName(name), f);
                      }) == ERROR_SUCCESS;
    for (const size_t i : files) {
      const Entry& e = plan_.entries[i];
      FileFacts facts;
      bool there = false;
      if (list) {
        const auto it = listed.find(platform::FoldedName(platform::ExtractFileName(e.path)));
        there = it != listed.end() && it->second.IsFile();
        if (there) facts = it->second;
      } else {
        there = platform::Probe(StagedPath(plan_, e), &facts) == Presence::kFile;
      }
      if (!there) {
        (*found)[i] = AtTheClose::kStagingNotWhole;
      } else if (!IsSameFile(e.size, e.write_time, facts)) {
        (*found)[i] = AtTheClose::kChanged;
      }
    }
  }

  AtTheClose Found(AtTheClose verdict, const std::string& what) {
    what_ = what;
    return verdict;
  }

  // The folder listed again, and each entry of the plan in it compared with
  // what it holds now; `what_` names the first that differs.
  bool ListedAsPlanned(const std::string& relative) {
    if (by_folder_.empty())
      for (size_t i = 0; i < plan_.entries.size(); ++i) by_folder_[FolderOf(plan_.entries[i])].push_back(i);
    std::unordered_map<std::wstring, FileFacts> listed;
    bool twice = false;
    const std::string folder = plan_.install + relative;
    const DWORD error = platform::ListFolder(folder, [&](const std::string& name, const FileFacts& facts) {
      twice = !listed.emplace(platform::FoldedName(name), facts).second || twice;
    });
    if (error != ERROR_SUCCESS || twice) {
      what_ = folder;
      return false;  // what can't be listed may hide anything; two names for one, a folder that tells case apart
    }
    const auto entries = by_folder_.find(relative);
    if (entries == by_folder_.end()) return true;
    for (const size_t i : entries->second) {
      const Entry& e = plan_.entries[i];
      const auto found = listed.find(platform::FoldedName(NameOf(e)));
      if (!AsPlanned(e, found == listed.end() ? nullptr : &found->second)) {
        what_ = TargetPath(plan_, e);
        return false;
      }
    }
    return true;
  }

  const Plan& plan_;
  std::string& what_;
  std::unordered_map<std::string, std::vector<size_t>> by_folder_;
};

}  // namespace

bool KeepsFolderTimes(const std::string& file_system) {
  return platform::SameName(file_system, "NTFS") || platform::SameName(file_system, "ReFS");
}

bool MayHaveChanged(const FolderSeen& seen, const FileFacts& now, bool keeps_times) {
  if (!keeps_times || seen.facts.IsFolderLink()) return true;
  if (seen.facts.attributes != now.attributes || seen.facts.write_time != now.write_time) return true;
  const std::uint64_t time = seen.facts.write_time;
  return seen.read_at < time + TimePrecision(time) + kRacyMargin;  // racy, or a time ahead of the clock
}

AtTheClose CheckInstallFolderAtTheClose(const Plan& plan, bool keeps_times, std::string* what) {
  return CloseCheck(plan, what).InstallFolderAsPlanned(keeps_times);
}

AtTheClose CheckStagedFilesAtTheClose(const Plan& plan, std::string* what) {
  return CloseCheck(plan, what).StagedFilesAsPlanned();
}

}  // namespace update
