#include <gtest/gtest.h>

#include "program/journal.h"

namespace {

update::Plan SamplePlan() {
  update::Plan plan;
  plan.staging = "C:\\Users\\Ann\\Temp\\obupdate_temp\\";
  plan.install = "C:\\Program Files\\Orbelin\\";
  plan.source = plan.staging;
  plan.backup = plan.install + "obupdate_rollback\\old\\";
  plan.entries = {
      {update::EntryKind::kFile, "Orbelin.exe", true, 1234, 133000000000000000ull},
      {update::EntryKind::kMergedFolder, "data", false, 0, 1},
      {update::EntryKind::kFolder, "data\\new folder", false, 0, 2},
      {update::EntryKind::kInnerFile, "data\\new folder\\\xD1\x84.txt", false, 7, 3},
      {update::EntryKind::kInnerFolder, "data\\new folder\\x", false, 0, 4},
      {update::EntryKind::kManifest, "", true, 0, 0},
  };
  return plan;
}

bool SameEntries(const update::Plan& a, const update::Plan& b) {
  if (a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const update::Entry &x = a.entries[i], &y = b.entries[i];
    if (x.kind != y.kind || x.path != y.path || x.replaces != y.replaces || x.size != y.size ||
        x.write_time != y.write_time)
      return false;
  }
  return true;
}

TEST(Journal, RoundTripsEveryKindOfEntry) {
  const update::Plan plan = SamplePlan();
  update::Plan parsed;
  ASSERT_TRUE(update::ParseJournal(update::FormatJournal(plan), &parsed));
  EXPECT_EQ(plan.staging, parsed.staging);
  EXPECT_EQ(plan.install, parsed.install);
  EXPECT_EQ(plan.source, parsed.source);
  EXPECT_EQ(plan.backup, parsed.backup);
  EXPECT_TRUE(SameEntries(plan, parsed));
  EXPECT_FALSE(parsed.CopiesAcrossVolumes());
}

TEST(Journal, AnythingButACompleteJournalIsRefused) {
  const std::string text = update::FormatJournal(SamplePlan());
  // Cut anywhere before its end line is complete.
  for (size_t cut = 0; cut + 1 < text.size(); cut += 7) {
    update::Plan parsed;
    EXPECT_FALSE(update::ParseJournal(text.substr(0, cut), &parsed)) << cut;
  }
  std::string wrong_count = text;
  wrong_count.replace(wrong_count.rfind("end\t6"), 5, "end\t5");
  update::Plan parsed;
  EXPECT_FALSE(update::ParseJournal(wrong_count, &parsed));
}

TEST(Journal, PathsOfAnEntry) {
  const update::Plan plan = SamplePlan();
  const update::Entry& file = plan.entries[0];
  const update::Entry& manifest = plan.entries.back();
  EXPECT_EQ(plan.staging + "Orbelin.exe", update::SourcePath(plan, file));
  EXPECT_EQ(plan.install + "Orbelin.exe", update::TargetPath(plan, file));
  EXPECT_EQ(plan.backup + "Orbelin.exe", update::BackupPath(plan, file));
  EXPECT_EQ(plan.install + "installed_upd.xml.new", update::SourcePath(plan, manifest));
  EXPECT_EQ(plan.install + "installed_upd.xml", update::TargetPath(plan, manifest));
  // Not inside the backup folder, where a staged installed_upd.xml would go.
  EXPECT_EQ(plan.install + "obupdate_rollback\\old.manifest", update::BackupPath(plan, manifest));
}

}  // namespace
