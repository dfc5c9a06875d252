#include "program/install/journal.h"

#include <charconv>
#include <sstream>

#include "program/install/rollback_folder.h"
#include "program/install/stored_file.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::Presence;

constexpr char kMagic[] = "obupdate-journal 6";
// The versions before, without the index of an extra's second name (their
// extras have none), before that without the mark that a file's data was
// flushed (their files count as not flushed), and before that without the
// staging folder too (read as of this run's).
constexpr char kMagicWithoutLinked[] = "obupdate-journal 5";
constexpr char kMagicWithoutFlushed[] = "obupdate-journal 4";
// The version before, without the staging folder: read as of this run's.
constexpr char kMagicWithoutStaging[] = "obupdate-journal 3";

// The kinds as written (plan.h: KindTraits); "inner-" kinds are the entries a new folder owns.
bool OwnedByNewFolder(const Plan& plan, const Entry& entry) {
  return entry.owner != kNoOwner && TraitsOf(plan.entries[entry.owner].kind).Is(kMovesInWhole);
}

const char* NameOf(const Plan& plan, const Entry& entry) {
  const KindTraits& kind = TraitsOf(entry.kind);
  return OwnedByNewFolder(plan, entry) && kind.owned_journal_name ? kind.owned_journal_name : kind.journal_name;
}

// Owners from the paths and kinds, as they were when the journal was
// written: what a new folder owns is written as such, and nothing else is;
// an extra is a swap's.
bool OwnersAsWritten(Plan* plan, const std::vector<bool>& owned_by_new_folder) {
  AssignOwners(plan);
  for (size_t i = 0; i < plan->entries.size(); ++i) {
    const Entry& e = plan->entries[i];
    if (OwnedByNewFolder(*plan, e) != owned_by_new_folder[i]) return false;
    if (TraitsOf(e.kind).Is(kIsCarriedOver) &&
        (e.owner == kNoOwner || !TraitsOf(plan->entries[e.owner].kind).Is(kGoesAsideWhole)))
      return false;
  }
  return true;
}

}  // namespace

std::string FormatJournal(const Plan& plan) {
  // Built in one string of about the right size: a plan of 10,000 entries
  // makes a journal of about 800 KB, and a stream's copies would triple it.
  size_t size = 256 + plan.backup.size() + plan.copies.size();
  for (const Entry& e : plan.entries) size += 80 + e.path.size();
  std::string text;
  text.reserve(size);
  const auto number = [&text](std::uint64_t value) {
    char digits[24];
    text.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr).push_back('\t');
  };
  text.append(kMagic).append("\nbackup\t").append(plan.backup).append("\ncopies\t").append(plan.copies);
  text.append("\nstaging\t").append(plan.staging).append("\n");
  for (const Entry& e : plan.entries) {
    text.append(NameOf(plan, e)).append(e.replaces ? "\t1\t" : "\t0\t");
    number(e.size);
    number(e.write_time);
    number(e.placed_time);
    text.append(e.flushed ? "1\t" : "0\t");
    number(e.linked_index);
    number(e.linked_volume);
    text.append(e.path).push_back('\n');
  }
  text.append("end\t").append(std::to_string(plan.entries.size())).push_back('\n');
  return WithChecksum(std::move(text));
}

bool ParseJournal(const std::string& text, Plan* plan) {
  std::string body;
  if (!WithoutChecksum(text, &body)) return false;
  Plan parsed;
  std::istringstream in(body);
  std::string line;
  if (!std::getline(in, line) || (line != kMagic && line != kMagicWithoutLinked && line != kMagicWithoutFlushed &&
                                   line != kMagicWithoutStaging))
    return false;
  const bool with_staging = line != kMagicWithoutStaging;
  const bool with_linked = line == kMagic;
  const bool with_flushed = with_linked || line == kMagicWithoutLinked;
  const size_t fields_per_entry = 6 + (with_flushed ? 1 : 0) + (with_linked ? 2 : 0);
  // The header: a field of a name each, in this order.
  const auto field = [&in, &line](const char* name, std::string* value) {
    std::vector<std::string> fields;
    if (!std::getline(in, line) || (fields = SplitFields(line)).size() != 2 || fields[0] != name) return false;
    *value = fields[1];
    return true;
  };
  parsed.staging = plan->staging;
  if (!field("backup", &parsed.backup) || !IsSafeRelative(parsed.backup) || !field("copies", &parsed.copies) ||
      (!parsed.copies.empty() && !IsSafeRelative(parsed.copies)) ||
      (with_staging && (!field("staging", &parsed.staging) || !IsSafeAbsoluteFolder(parsed.staging))))
    return false;
  std::vector<bool> owned_by_new_folder;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = SplitFields(line);
    std::uint64_t number = 0;
    if (fields.size() == 2 && fields[0] == "end") {
      if (!ParseNumber(fields[1], &number) || number != parsed.entries.size() || !InPlanOrder(parsed) ||
          !OwnersAsWritten(&parsed, owned_by_new_folder))
        return false;
      parsed.install = plan->install;
      *plan = std::move(parsed);
      return true;
    }
    Entry entry;
    bool owned = false;
    std::uint64_t volume = 0;
    const bool named = fields.size() == fields_per_entry && KindOfJournalName(fields[0], &entry.kind, &owned);
    const auto flag = [](const std::string& field) { return field == "0" || field == "1"; };
    if (!named || !flag(fields[1]) || !ParseNumber(fields[2], &entry.size) ||
        !ParseNumber(fields[3], &entry.write_time) || !ParseNumber(fields[4], &entry.placed_time) ||
        (with_flushed && !flag(fields[5])) || (with_linked && (!ParseNumber(fields[6], &entry.linked_index) || !ParseNumber(fields[7], &volume) ||
                         volume > 0xffffffffu)))
      return false;
    entry.linked_volume = static_cast<std::uint32_t>(volume);
    entry.replaces = fields[1] == "1";
    entry.flushed = with_flushed && fields[5] == "1";
    entry.path = fields.back();
    if (TraitsOf(entry.kind).Is(kHasOwnNames) ? !entry.path.empty() : !IsSafeRelative(entry.path)) return false;
    owned_by_new_folder.push_back(owned);
    parsed.entries.push_back(std::move(entry));
  }
  return false;  // no end line: not a complete journal
}

Failure WriteJournal(Disk& disk, const Plan& plan) {
  const std::string rollback = RollbackFolder(plan, "");
  const std::string text = FormatJournal(plan);
  const auto first = [&] {
    return WriteStoredFile(disk, rollback + kJournalName, rollback + kJournalDraftName, text).error;
  };
  const auto second = [&] { return disk.WriteFlushed(rollback + kJournalCopyName, text); };
  // Written again, the first copy goes first: read first, it is never the older.
  const bool again = platform::Probe(rollback + kJournalName) == Presence::kFile;
  DWORD error = again ? first() : second();
  if (error == ERROR_SUCCESS) error = again ? second() : first();
  return Failure::Of(rollback + kJournalName, error);
}

StoredRead ReadJournal(bool need_first, Plan* plan) {
  const std::string rollback = RollbackFolder(*plan, "");
  if (need_first) {
    DWORD error = ERROR_SUCCESS;
    const Presence first = platform::Probe(rollback + kJournalName, nullptr, &error);
    if (first == Presence::kAbsent) return {Stored::kAbsent, {}};
    if (first == Presence::kUnknown) return {Stored::kCantTell, {rollback + kJournalName, error}};
  }
  StoredRead found;
  for (const char* name : {kJournalName, kJournalCopyName}) {
    const auto parse = [&](const std::string& text) { return ParseJournal(text, plan); };
    const StoredRead copy = ReadStoredFile(rollback + name, parse);
    if (copy.state == Stored::kWhole) return copy;
    // One that can't be told outweighs one that is damaged.
    if (copy.state == Stored::kCantTell || (copy.state == Stored::kDamaged && found.state == Stored::kAbsent))
      found = copy;
  }
  return found;
}

// Stops after the first file found, whether or not its rename worked; going on would let the copy
// replace the journal just put at the same name. MOVEFILE_COPY_ALLOWED lets that name be on
// another volume.
void KeepUnreadableJournal(Disk& disk, const Plan& plan, const std::string& aside) {
  const std::string rollback = RollbackFolder(plan, "");
  for (const char* name : {kJournalName, kJournalCopyName}) {
    if (platform::Probe(rollback + name) != Presence::kFile) continue;
    if (disk.Rename(rollback + name, aside, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) == ERROR_SUCCESS)
      runlog::Write("the unreadable journal is kept as " + aside);
    return;
  }
}

}  // namespace update
