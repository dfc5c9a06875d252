/*
 * Records what a staging folder holds as text beside it, and later compares that record with the
 * folder to decide whether it may be installed from. FormatStagingMark and ParseStagingMark turn
 * the mark into text and back, while WriteStoredFile and ReadStoredFile move it to and from disk.
 * Marks made from a plan and listings made from disk use the keys of MarkKey, so the two can be
 * compared entry by entry. StagingTrusted looks only beside the staging folder, so
 * TakeForwardedMarks has to run before it for a forwarded mark to count.
 */
#include "program/install/staging_mark.h"

#include <sstream>
#include <vector>

#include "platform/text.h"
#include "program/install/rollback_folder.h"
#include "program/install/stored_file.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::FileFacts;

constexpr char kMagic[] = "obupdate-mark 1";
// A forwarded mark: the staging folder it belongs to, then the mark itself.
constexpr char kForwardedMagic[] = "obupdate-forwarded-mark 1";
constexpr char kPlanKind[] = "plan";    // holding all of them again is the whole update
constexpr char kFoundKind[] = "found";  // nothing tells what the whole update was

// Built from the parent alone: the mark lies outside the folder it describes, so a walk of the
// staging folder does not list it, and staging folders under one parent share one mark.
std::string MarkPath(const std::string& staging) { return ParentOf(staging) + kStagingMarkName; }

// A folder's key in a mark: its path with a trailing backslash.
std::string MarkKey(const std::string& path, bool folder) { return folder ? path + "\\" : path; }

// What a staging folder holds now, by mark key.
std::map<std::string, FileFacts> StagedEntries(const std::string& staging) {
  std::map<std::string, FileFacts> entries;
  platform::WalkTree(staging, [&](const std::string& relative, const FileFacts& facts) {
    entries[MarkKey(relative, facts.IsFolder())] = facts;
    return facts.IsFolder();
  });
  return entries;
}

// `whole_when_all_there` stays false, so no count of entries can satisfy this mark: a file it
// doesn't hold, or a changed one, is what lifts the refusal.
StagingMark MarkOf(const std::map<std::string, FileFacts>& staged) {
  StagingMark mark;
  for (const auto& [key, facts] : staged) mark.files[key] = {facts.size, facts.write_time};
  return mark;
}

// Writes the mark beside `staging`, only there.
Failure WriteBeside(Disk& disk, const std::string& staging, const StagingMark& mark) {
  // The draft lies in the same folder as the mark, so the rename that ends the write stays on one
  // volume.
  return WriteStoredFile(disk, MarkPath(staging), ParentOf(staging) + kStagingMarkDraftName, FormatStagingMark(mark));
}

std::string ForwardedFolder(const Plan& run_folders) {
  return RollbackFolder(run_folders, "") + kForwardedMarksFolderName + "\\";
}

}  // namespace

std::string FormatStagingMark(const StagingMark& mark) {
  std::ostringstream out;
  out << kMagic << "\n" << (mark.whole_when_all_there ? kPlanKind : kFoundKind) << "\n";
  // The path comes last, after size and time: a 5 byte file "a\b.txt" with time 7 gives the fields
  // 5, 7 and a\b.txt. The map is sorted, so equal marks give equal text.
  for (const auto& [path, file] : mark.files) out << file.size << '\t' << file.time << '\t' << path << "\n";
  return WithChecksum(out.str());
}

// Fills `mark` as it reads and does not clear it first: pass an empty one, and don't use it after
// false, when it may be half filled.
bool ParseStagingMark(const std::string& text, StagingMark* mark) {
  std::string body, line;
  if (!WithoutChecksum(text, &body)) return false;
  std::istringstream in(body);
  if (!std::getline(in, line) || line != kMagic || !std::getline(in, line)) return false;
  if (line != kPlanKind && line != kFoundKind) return false;
  mark->whole_when_all_there = line == kPlanKind;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = SplitFields(line);
    MarkedFile file;
    // Windows file names can't hold a tab, so a whole line splits into exactly three fields.
    if (fields.size() != 3 || !ParseNumber(fields[0], &file.size) || !ParseNumber(fields[1], &file.time)) return false;
    mark->files[fields[2]] = file;
  }
  return true;
}

StagingMark MarkOfPlan(const Plan& plan) {
  StagingMark mark;
  mark.whole_when_all_there = true;
  for (const Entry& e : plan.entries) {
    if (!IsStagedKind(e.kind)) continue;
    // `marked` refers to the entry inside the map, so the assignment below changes the mark
    // itself.
    MarkedFile& marked = mark.files[MarkKey(e.path, IsFolderKind(e.kind))] = {e.size, e.write_time};
    // A staged file written again since the plan (Orbelin, before it was
    // closed) is marked as it is now: it is no sign of a new download.
    FileFacts now;
    // A file that is gone or can't be probed keeps the size and time of the plan.
    if (IsFileKind(e.kind) && platform::Probe(StagedPath(plan, e), &now) == platform::Presence::kFile)
      marked = {now.size, now.write_time};
  }
  return mark;
}

StagingMark MarkOfStagingFolder(const std::string& staging) { return MarkOf(StagedEntries(staging)); }

std::string FirstNotStaged(const Plan& plan) {
  for (const Entry& e : plan.entries)
    if (IsStagedKind(e.kind) && !IsStaged(plan, e)) return StagedPath(plan, e);
  return {};
}

bool WriteStagingMark(Disk& disk, const Plan& run_folders, const std::string& staging, const StagingMark& mark) {
  DWORD error = WriteBeside(disk, staging, mark).error;
  if (error == ERROR_SUCCESS) return true;
  runlog::Write("the mark of the staging folder " + staging + " can't be written beside it (" +
                platform::SystemErrorMessage(error) + "): it is kept in the install folder until it can be");
  const std::string folder = ForwardedFolder(run_folders);
  std::string name;
  // Each step overwrites `error`, so the log line at the end names the last failure. When the
  // folder can't be made, `name` stays empty and the write is skipped.
  if ((error = disk.MakeFoldersBelow(run_folders.install, folder)) == ERROR_SUCCESS)
    error = FreeFileName(folder, "mark", &name).error;
  if (!name.empty()) {
    // Two checksums are nested here: the mark brings its own, and the outer one also covers the
    // header and the staging path. The inner text can so go to ParseStagingMark unchanged.
    const std::string text =
        WithChecksum(std::string(kForwardedMagic) + "\nstaging\t" + staging + "\n" + FormatStagingMark(mark));
    error = WriteStoredFile(disk, folder + name, folder + name + ".tmp", text).error;
    if (error == ERROR_SUCCESS) return true;
  }
  runlog::Write("nor can it be kept in the install folder (" + platform::SystemErrorMessage(error) +
                "): the journal stays while the staging folder is not whole");
  return false;
}

bool TakeForwardedMarks(Disk& disk, const Plan& run_folders) {
  const std::string folder = ForwardedFolder(run_folders);
  std::vector<std::string> names;
  // The names are gathered before anything is deleted, so the folder does not change while it is
  // being listed.
  platform::ListFolder(folder, [&](const std::string& name, const FileFacts& facts) {
    if (facts.IsFile()) names.push_back(name);
  });
  bool own_left = false;
  for (const std::string& name : names) {
    std::string staging;
    StagingMark mark;
    const auto parse = [&](const std::string& text) {
      std::string body;
      // `first` ends the header line and `second` the staging line. With the 25 characters of the
      // header, `first` is 25, "staging" and its tab take 26 to 33, and the path starts at 34,
      // which is first + 9. Offsets found in `text` also hold in `body`, which is its beginning.
      const size_t first = text.find('\n'), second = first == std::string::npos ? first : text.find('\n', first + 1);
      return WithoutChecksum(text, &body) && body.compare(0, first, kForwardedMagic) == 0 &&
             second != std::string::npos && body.compare(first + 1, 8, "staging\t") == 0 &&
             IsSafeAbsoluteFolder(staging = body.substr(first + 9, second - first - 9)) &&
             ParseStagingMark(body.substr(second + 1), &mark);
    };
    const Stored read = ReadStoredFile(folder + name, parse).state;
    // Not known to be damaged, so it is not deleted: a later run can try it again.
    if (read == Stored::kAbsent || read == Stored::kCantTell) continue;
    if (read == Stored::kDamaged) {
      runlog::Write("a forwarded staging mark can't be read, and is deleted: " + folder + name);
      disk.Delete(folder + name);
      continue;
    }
    const bool own = platform::SameName(staging, run_folders.staging);
    // Written beside its folder before the forwarded copy is deleted: a stop between the two
    // leaves both, and the next run just writes the same mark again.
    if (!WriteBeside(disk, staging, mark).failed()) {
      runlog::Write("the forwarded mark of the staging folder " + staging + " is now beside it");
      disk.Delete(folder + name);
    } else {
      // A mark of some other staging folder that stays behind does not change the result.
      own_left = own_left || own;
    }
  }
  // A mark still in the folder makes this removal fail, and the rollback folder is then not tried.
  if (!names.empty() && disk.RemoveEmptyFolder(folder) == ERROR_SUCCESS)
    disk.RemoveEmptyFolder(RollbackFolder(run_folders, ""));  // held nothing else
  return own_left;
}

bool StagingTrusted(Disk& disk, const std::string& staging) {
  StagingMark mark;
  const Stored read =
      ReadStoredFile(MarkPath(staging), [&](const std::string& text) { return ParseStagingMark(text, &mark); }).state;
  if (read == Stored::kAbsent) return true;
  const std::map<std::string, FileFacts> staged = StagedEntries(staging);
  // Checked before the states below, so an empty staging folder is accepted even when its mark is
  // damaged or in use.
  if (staged.empty()) {
    disk.Delete(MarkPath(staging));  // nothing left to install in part
    return true;
  }
  if (read == Stored::kCantTell) {
    runlog::Write("the mark of an incomplete staging folder is in use: nothing is installed by this run");
    return false;
  }
  if (read == Stored::kDamaged) {
    // What it marked can't be told: the staging folder as it is now is never installed.
    runlog::Write("the mark of an incomplete staging folder can't be read: it now marks the staging folder as it is");
    WriteBeside(disk, staging, MarkOf(staged));
    return false;
  }
  // The count is enough. Of 3 marked entries with 3 staged, either all 3 are marked ones and the
  // update is whole, or one is unmarked, which the loop would trust anyway. With 2 of 3 staged,
  // both as marked, the loop finds nothing and the folder is refused; had one of them a new size,
  // it would be trusted.
  bool trusted = mark.whole_when_all_there && staged.size() == mark.files.size();
  for (auto it = staged.begin(); it != staged.end() && !trusted; ++it) {
    const auto marked = mark.files.find(it->first);
    // A marked folder is no sign of a new download whatever its time, since deleting something
    // inside it changes that time.
    trusted = marked == mark.files.end() ||
              (!it->second.IsFolder() && !IsSameFile(marked->second.size, marked->second.time, it->second));
  }
  if (trusted) return true;
  runlog::Write("the staging folder holds only part of an interrupted update (" + std::to_string(staged.size()) +
                " of its entries): it is left as it is until the update is staged again");
  return false;
}

void ForgetStagingMark(Disk& disk, const std::string& staging) {
  if (platform::Probe(MarkPath(staging)) != platform::Presence::kAbsent) disk.Delete(MarkPath(staging));
}

}  // namespace update
