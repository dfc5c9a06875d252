// A swap: an installed folder the update replaces whole. The installed
// folder goes aside whole (into "<backup>.swapped"), the staged one comes in
// whole, two renames, and each extra (what the update doesn't bring there)
// comes with it: an extra file that has a second name in the staged folder
// (LinkExtras, below) is there already, any other is carried over from the
// old folder into the new one, one rename each.
// swap_step.cpp tells the whole story: when a swap is chosen (SwapChoice,
// below), how it is done, refused, undone and tidied.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fs.h"
#include "program/install/plan.h"

namespace update {

class Disk;

// Extras that never move. While the application still runs, each extra
// file of a swap (not read-only) gets a second name (a hard link, where
// the file system has them) at its place in the staged copy of its folder.
// The journal says so before any is made (MarkExtrasToLink: any file found
// at such a place is the update's), and again with the file index of each
// one made (plan.h: Entry::linked_index; LinkExtras). A write into the file through its
// installed name is seen through the second one; a rename, delete or create
// in its folder moves the folder's time, which the check at the close sees
// (close_check.h): then every second name goes (UnlinkExtras) and the plan
// is made again, its extras carried over as before. A name goes only where
// its file index is the one recorded: only the update's own second name of
// that file, never the extra itself.
// Where the second name can't be made (FAT, a share), the extra is carried over.
// Marks the extras to be given second names; false when there is none.
bool MarkExtrasToLink(Plan* plan);
// Gives the marked extras their second names; where one can't be made, the
// extra is carried over.
void LinkExtras(Plan* plan, Disk& disk);
// The second names made or being made, out of the staging folder.
void UnlinkExtras(Plan* plan, Disk& disk);

// When a swap is chosen. A staged folder whose installed namesake is a
// folder is merged into, unless the update replaces everything in that one,
// at any depth, but for a few extras it doesn't bring: then it is swapped,
// where that is fewer renames than doing its entries one by one, and never where a
// link, the update's own folder or lock, two names that differ in case only
// (a folder that tells case apart), or an extra folder that can't be looked
// through wholly (kMaxEntriesInAnExtra) is below it, nor for more extras
// than are worth carrying (kMaxExtras). The topmost such folder wins. The
// planner tells it what it finds, folder by folder (relative paths with a
// trailing backslash), as it walks the staging folder.
class SwapChoice {
 public:
  explicit SwapChoice(const std::string& install) : install_(install) {}

  // A staged folder whose installed namesake is a folder.
  void Merged(const std::string& folder);
  // An entry of the installed `folder`, as its listing shows it;
  // `name_seen_before`: another entry of the listing has the same name but for case.
  void Listed(const std::string& folder, const std::string& name, const platform::FileFacts& installed,
              bool name_seen_before);
  // What doing the entries of `folder` one by one costs: renames for one staged entry.
  void Costs(const std::string& folder, size_t renames);
  // An installed entry of `folder` the update doesn't bring: an extra.
  void NotBrought(const std::string& folder, const std::string& path, const platform::FileFacts& installed);
  // All of `folder`'s entries are planned.
  void Left(const std::string& folder);
  // A folder chosen: the index of its merged folder's entry in the plan,
  // and the extras it carries over (relative paths).
  struct Swap {
    size_t index;
    const std::vector<std::string>* extras;
  };
  // The swaps among the plan's merged folders, which the planner makes
  // swapped folders, their extras appended; what they hold keeps its
  // entries, to be done one by one should a swap be refused.
  std::vector<Swap> Choose(const Plan& plan) const;

 private:
  // What an installed folder holds, against what the update brings there.
  struct Tally {
    bool merged = false;   // a staged folder whose installed namesake is a folder
    bool blocked = false;  // holds a link, our own folder or lock, a name twice, or more extras than are worth carrying
    size_t renames = 0;    // entry by entry below it: two per replaced file, one per new entry
    std::vector<std::string> extras;  // installed below it, not brought by the update
  };
  // Adds `more` to what `tally` carries over; past the cap, the folder is merged into.
  static void Carry(Tally* tally, const std::vector<std::string>& more);
  // Whether the installed folder `relative` may be carried whole: no link
  // below it, and not more there than is worth looking through.
  bool CarriedWhole(const std::string& relative) const;

  const std::string install_;
  std::unordered_map<std::string, Tally> tallies_;
  std::unordered_set<std::string> swappable_;
};

}  // namespace update
