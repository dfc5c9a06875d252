#include <gtest/gtest.h>

#include <algorithm>

#include "program/install/commit_mark.h"
#include "program/install/entry_paths.h"
#include "program/install/journal.h"
#include "program/install/staging_mark.h"
#include "program/install/stored_file.h"
#include "stored_formats.h"

namespace {

update::Plan SamplePlan() {
  update::Plan plan;
  plan.staging = "C:\\Users\\Ann\\Temp\\obupdate_temp\\";
  plan.install = "C:\\Program Files\\Orbelin\\";
  plan.backup = "old.2";
  plan.entries = {
      {update::EntryKind::kFile, "Orbelin.exe", true, 1234, 133000000000000000ull, 133000000010000000ull},
      {update::EntryKind::kMergedFolder, "data", false, 0, 1},
      {update::EntryKind::kFolder, "data\\new folder", false, 0, 2},
      {update::EntryKind::kLinkedFolder, "media", false, 0, 5},
      {update::EntryKind::kFile, "media\\a.bin", true, 9, 6},
      {update::EntryKind::kFile, "data\\new folder\\\xD1\x84.txt", false, 7, 3},
      {update::EntryKind::kFolder, "data\\new folder\\x", false, 0, 4},
      {update::EntryKind::kSwappedFolder, "lib", false, 0, 0},
      {update::EntryKind::kFile, "lib\\x.dll", true, 3, 7},
      {update::EntryKind::kExtra, "lib\\user.ini"},
      {update::EntryKind::kManifest, "", true, 0, 0},
  };
  plan.entries[0].flushed = plan.entries[4].flushed = true;
  plan.entries[9].linked_index = 4242;
  plan.entries[9].linked_volume = 0xC0FFEE;
  update::AssignOwners(&plan);
  return plan;
}

bool SameEntries(const update::Plan& a, const update::Plan& b) {
  if (a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const update::Entry &x = a.entries[i], &y = b.entries[i];
    if (x.kind != y.kind || x.path != y.path || x.replaces != y.replaces || x.size != y.size ||
        x.write_time != y.write_time || x.placed_time != y.placed_time || x.flushed != y.flushed || x.linked_index != y.linked_index ||
        x.linked_volume != y.linked_volume ||
        x.owner != y.owner)
      return false;
  }
  return true;
}

TEST(Journal, RoundTripsEveryKindOfEntryWithNoAbsolutePathButTheStagingFolder) {
  update::Plan plan = SamplePlan();
  plan.copies = "new";
  const std::string text = update::FormatJournal(plan);
  EXPECT_EQ(std::string::npos, text.find(plan.install)) << text;
  EXPECT_NE(std::string::npos, text.find("\nstaging\t" + plan.staging + "\n")) << text;
  // Read back where the install folder has moved since: the paths follow it;
  // the staging folder is the one the plan came from, not this run's.
  update::Plan parsed;
  parsed.install = "E:\\Apps\\Orbelin\\";
  parsed.staging = "D:\\Temp\\obupdate_temp\\";
  ASSERT_TRUE(update::ParseJournal(text, &parsed));
  EXPECT_EQ("old.2", parsed.backup);
  EXPECT_EQ("new", parsed.copies);
  EXPECT_TRUE(SameEntries(plan, parsed));
  EXPECT_EQ(plan.linked_roots, parsed.linked_roots);
  EXPECT_EQ("E:\\Apps\\Orbelin\\Orbelin.exe", update::TargetPath(parsed, parsed.entries[0]));
  EXPECT_EQ(plan.staging + "Orbelin.exe", update::StagedPath(parsed, parsed.entries[0]));
}

TEST(Journal, AnythingButACompleteJournalOfThisVersionIsRefused) {
  const std::string text = update::FormatJournal(SamplePlan());
  // Cut anywhere, or one byte changed: the checksum no longer holds.
  for (size_t cut = 0; cut + 1 < text.size(); cut += 7) {
    update::Plan parsed;
    EXPECT_FALSE(update::ParseJournal(text.substr(0, cut), &parsed)) << cut;
    std::string changed = text;
    changed[cut] = static_cast<char>(changed[cut] ^ 1);
    EXPECT_FALSE(update::ParseJournal(changed, &parsed)) << cut;
  }
  // Whole, with its checksum right, and still not a journal to follow.
  std::string body;
  ASSERT_TRUE(update::WithoutChecksum(text, &body));
  const struct {
    const char* from;
    const char* to;
  } damages[] = {
      {"end\t11", "end\t10"},                                // a line lost
      {"obupdate-journal 6", "obupdate-journal 2"},          // another version
      {"\t1\t0\t0\tOrbelin.exe", "\t2\t0\t0\tOrbelin.exe"},    // a flushed mark that is neither
      {"\t1\t0\t0\tOrbelin.exe", "\t0\t0\tOrbelin.exe"},        // one missing
      {"\t4242\t12648430\tlib", "\t42x2\t12648430\tlib"},  // a second name's index that isn't a number
      {"\t4242\t12648430\tlib", "\t4242\t4294967296\tlib"},  // a volume serial out of range
      {"obupdate-journal 6", "obupdate-journal 5"},          // of this version's lines
      {"obupdate-journal 6", "obupdate-journal 4"},
      {"staging\tC:\\Users", "staging\tUsers"},              // a staging folder that is not absolute
      {"Temp\\obupdate_temp", "Temp\\..\\..\\Windows"},      // one that climbs
      {"\tOrbelin.exe", "\t..\\Orbelin.exe"},                // climbing out of the install folder
      {"\tOrbelin.exe", "\tC:\\Windows\\notepad.exe"},       // absolute
      {"backup\told.2", "backup\t..\\..\\Users"},            // backups outside the rollback folder
      {"\t1234\t", "\t12x4\t"},                              // a number that isn't one
  };
  for (const auto& damage : damages) {
    std::string damaged = body;
    damaged.replace(damaged.find(damage.from), std::string(damage.from).size(), damage.to);
    update::Plan parsed;
    EXPECT_FALSE(update::ParseJournal(update::WithChecksum(damaged), &parsed)) << damage.to;
  }
  update::Plan parsed;
  EXPECT_TRUE(update::ParseJournal(update::WithChecksum(body), &parsed));
}

// Each folder before what lies in it, the extras after the staged entries,
// the manifest last: a plan otherwise is refused where it is made and read.
TEST(Journal, APlanOutOfOrderIsRefused) {
  using update::EntryKind;
  const update::Plan in_order = [] {
    update::Plan plan = SamplePlan();
    // Before the sample's extra, and the extras after it.
    plan.entries.insert(plan.entries.end() - 2,
                        {{EntryKind::kSwappedFolder, "bin"}, {EntryKind::kFile, "bin\\a.dll", true}});
    plan.entries.insert(plan.entries.end() - 1,
                        {{EntryKind::kExtra, "bin\\settings.ini"}, {EntryKind::kExtra, "bin\\plugins"}});
    return plan;
  }();
  ASSERT_TRUE(update::InPlanOrder(in_order));
  const struct {
    size_t from, to;  // the entry at `from` moved to `to`
    const char* what;
  } moves[] = {
      {2, 1, "a folder before the folder it lies in"},
      {5, 0, "a file before the folder it lies in"},
      {14, 3, "the manifest before the end"},
      {12, 6, "an extra before a staged entry"},
      {10, 12, "a staged file after the extras"},
  };
  for (const auto& move : moves) {
    update::Plan plan = in_order;
    const update::Entry moved = plan.entries[move.from];
    plan.entries.erase(plan.entries.begin() + static_cast<long>(move.from));
    plan.entries.insert(plan.entries.begin() + static_cast<long>(move.to), moved);
    EXPECT_FALSE(update::InPlanOrder(plan)) << move.what;
    update::Plan parsed;
    EXPECT_FALSE(update::ParseJournal(update::FormatJournal(plan), &parsed)) << move.what;
  }
  update::Plan parsed;
  EXPECT_TRUE(update::ParseJournal(update::FormatJournal(in_order), &parsed));
}

TEST(Journal, TheCommitMarkIsWholeOrNone) {
  const std::string mark = update::FormatCommitMark();
  EXPECT_TRUE(update::IsCommitMark(mark));
  for (size_t cut = 0; cut < mark.size(); ++cut) EXPECT_FALSE(update::IsCommitMark(mark.substr(0, cut))) << cut;
  EXPECT_FALSE(update::IsCommitMark(update::FormatJournal(SamplePlan())));
}

TEST(Journal, TheStagingMarkComesBackAsWrittenOrNotAtAll) {
  update::StagingMark mark;
  mark.whole_when_all_there = true;
  mark.files["data\\"] = {};
  mark.files["data\\a b.txt"] = {1234, 133000000001234567ull};
  const std::string text = update::FormatStagingMark(mark);
  update::StagingMark parsed;
  ASSERT_TRUE(update::ParseStagingMark(text, &parsed));
  EXPECT_TRUE(parsed.whole_when_all_there);
  ASSERT_EQ(2u, parsed.files.size());
  EXPECT_EQ(1234u, parsed.files["data\\a b.txt"].size);
  EXPECT_EQ(133000000001234567ull, parsed.files["data\\a b.txt"].time);
  std::string body;
  ASSERT_TRUE(update::WithoutChecksum(text, &body));
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"plan\n", "all\n"}, {"\t133000", "\t13x000"}, {"1234\t", "1234"}, {"obupdate-mark 1", "obupdate-mark 2"}}) {
    std::string damaged = body;
    damaged.replace(damaged.find(from), from.size(), to);
    EXPECT_FALSE(update::ParseStagingMark(update::WithChecksum(damaged), &parsed)) << to;
  }
  EXPECT_FALSE(update::ParseStagingMark(text.substr(0, text.size() - 2), &parsed));
}

// The identity of a file the update placed: its size, and its time to the
// precision the coarser of the two volumes kept.
TEST(FileIdentity, TimesAreComparedToThePrecisionBothVolumesKept) {
  constexpr std::uint64_t kSecond = 10000000;
  constexpr std::uint64_t t = 133000000001234567ull;  // a time kept to 100 ns (NTFS, ext4)
  const struct {
    const char* what;
    std::uint64_t recorded, found;
    bool same;
  } cases[] = {
      {"the same time", t, t, true},
      {"100 ns apart", t, t + 1, false},
      {"a second apart, both kept to 100 ns", t, t + kSecond, false},
      {"kept to the second (ext4 -I 128, many shares), cut", t, t / kSecond * kSecond, true},
      {"kept to the second, rounded up", t, (t / kSecond + 1) * kSecond, true},
      {"kept to 2 s (FAT)", t, (t / (2 * kSecond) + 1) * 2 * kSecond, true},
      {"kept to 10 ms (exFAT)", t, t / 100000 * 100000, true},
      {"the coarse time recorded, the fine one found", t / kSecond * kSecond, t, true},
      {"two seconds apart on a coarse volume", t / kSecond * kSecond, t / kSecond * kSecond + 2 * kSecond, false},
      {"nothing recorded", 0, 0, false},
  };
  for (const auto& c : cases) {
    platform::FileFacts facts;
    facts.size = 42;
    facts.write_time = c.found;
    EXPECT_EQ(c.same, update::IsSameFile(42, c.recorded, facts)) << c.what;
  }
  platform::FileFacts other_size;
  other_size.size = 43;
  other_size.write_time = t;
  EXPECT_FALSE(update::IsSameFile(42, t, other_size));
  platform::FileFacts folder;
  folder.attributes = FILE_ATTRIBUTE_DIRECTORY;
  folder.size = 42;
  folder.write_time = t;
  EXPECT_FALSE(update::IsSameFile(42, t, folder));
}

TEST(Journal, PathsOfAnEntry) {
  update::Plan plan = SamplePlan();
  const update::Entry& file = plan.entries[0];
  const update::Entry& linked_file = plan.entries[4];
  const update::Entry& manifest = plan.entries.back();
  const std::string rollback = plan.install + "obupdate_rollback\\";
  EXPECT_EQ(plan.staging + "Orbelin.exe", update::SourcePath(plan, file));
  EXPECT_EQ(plan.install + "Orbelin.exe", update::TargetPath(plan, file));
  EXPECT_EQ(rollback + "old.2\\Orbelin.exe", update::BackupPath(plan, file));
  // A file in a linked folder keeps its backup on that folder's volume.
  EXPECT_EQ(plan.install + "media\\obupdate_rollback\\old.2\\a.bin", update::BackupPath(plan, linked_file));
  EXPECT_EQ(plan.install + "installed_upd.xml.new", update::SourcePath(plan, manifest));
  EXPECT_EQ(plan.install + "installed_upd.xml", update::TargetPath(plan, manifest));
  // Not inside the backup folder, where a staged installed_upd.xml would go.
  EXPECT_EQ(rollback + "old.2.manifest", update::BackupPath(plan, manifest));
  // Across volumes the sources are copies, in the rollback folder of their root.
  plan.copies = "new";
  EXPECT_EQ(rollback + "new\\Orbelin.exe", update::SourcePath(plan, file));
  EXPECT_EQ(plan.install + "media\\obupdate_rollback\\new\\a.bin", update::SourcePath(plan, linked_file));
}

// What an earlier version wrote is read, with what moves along with what,
// and the marks written again byte for byte; its journals name no staging
// folder (this run's is taken) and mark no file flushed, and are written
// again with both.
TEST(StoredFormats, WhatAnEarlierVersionWroteIsReadAndWrittenTheSame) {
  for (const char* text : {testsupport::kEarlierJournal, testsupport::kEarlierJournalWithCopies}) {
    update::Plan plan;
    plan.staging = "C:\\Users\\Ann\\Temp\\obupdate_temp\\";
    ASSERT_TRUE(update::ParseJournal(text, &plan)) << text;
    EXPECT_EQ("C:\\Users\\Ann\\Temp\\obupdate_temp\\", plan.staging);
    update::Plan again;
    ASSERT_TRUE(update::ParseJournal(update::FormatJournal(plan), &again));
    EXPECT_TRUE(SameEntries(plan, again));
    EXPECT_EQ(plan.staging, again.staging);
    for (const update::Entry& e : plan.entries) EXPECT_FALSE(e.flushed) << e.path;
    // The same lines but the version's, with the staging folder's and each
    // entry's flushed mark, second name's index and volume (0) added.
    std::string earlier, body;
    ASSERT_TRUE(update::WithoutChecksum(text, &earlier));
    ASSERT_TRUE(update::WithoutChecksum(update::FormatJournal(plan), &body));
    const std::string staging_line = "staging\t" + plan.staging + "\n";
    ASSERT_NE(std::string::npos, body.find(staging_line));
    body.erase(body.find(staging_line), staging_line.size());
    for (size_t line = body.find('\n'); line != std::string::npos; line = body.find('\n', line + 1)) {
      const size_t end = body.find('\n', line + 1);
      const size_t mark = body.rfind("\t0\t0\t0\t", end);
      if (end != std::string::npos && mark != std::string::npos && mark > line &&
          std::count(body.begin() + line, body.begin() + end, '\t') == 8)
        body.erase(mark, 6);
    }
    EXPECT_EQ(0u, body.find("obupdate-journal 6\n"));
    EXPECT_EQ(earlier.substr(earlier.find('\n')), body.substr(body.find('\n')));
  }
  update::Plan plan;
  ASSERT_TRUE(update::ParseJournal(testsupport::kEarlierJournal, &plan));
  const std::vector<long> owners = {-1, -1, -1, -1, 3, -1, 5, 6, -1, 8, 8, 8, 8, -1, -1};
  ASSERT_EQ(owners.size(), plan.entries.size());
  for (size_t i = 0; i < owners.size(); ++i) EXPECT_EQ(owners[i], plan.entries[i].owner) << plan.entries[i].path;

  EXPECT_TRUE(update::IsCommitMark(testsupport::kEarlierCommitMark));
  EXPECT_EQ(testsupport::kEarlierCommitMark, update::FormatCommitMark());
  for (const char* text : {testsupport::kEarlierPlanMark, testsupport::kEarlierFoundMark}) {
    update::StagingMark mark;
    ASSERT_TRUE(update::ParseStagingMark(text, &mark)) << text;
    EXPECT_EQ(text, update::FormatStagingMark(mark));
  }
}

}  // namespace
