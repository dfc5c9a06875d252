#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "program/mainform.h"

using mainform::GaugePosition;
using update::InstallProgress;
using mainform::kGaugeBeforeCommit;
using mainform::kGaugeFull;
using mainform::kGaugeStart;
using update::ProgressCounts;

TEST(GaugePosition, FollowsTheWorkDoneFromEightyToFullAtTheCommit) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const int half = kGaugeStart + (kGaugeBeforeCommit - kGaugeStart) / 2;
  struct Case {
    const char* what;
    ProgressCounts counts;  // entries, bytes to copy, entries placed, bytes copied, committed
    int position;
  } cases[] = {
      {"nothing planned yet", {}, kGaugeStart},
      {"planned, nothing done", {10000, 0, 0, 0, false}, kGaugeStart},
      {"half the entries placed", {10000, 0, 5000, 0, false}, half},
      {"every entry placed, not committed", {10000, 0, 10000, 0, false}, kGaugeBeforeCommit},
      {"committed", {10000, 0, 10000, 0, true}, kGaugeFull},
      {"committed with no plan told", {0, 0, 0, 0, true}, kGaugeFull},
      {"more placed than planned", {10, 0, 11, 0, false}, kGaugeBeforeCommit},
      // One big file across volumes: its bytes move the bar while it is copied.
      {"a big file a quarter copied", {1, 1024 * kMiB, 0, 256 * kMiB, false}, 8497},
      {"a big file copied, not yet placed", {1, 1024 * kMiB, 0, 1024 * kMiB, false}, 9989},
      // Many small files across volumes: copying them is about half the work.
      {"small files half copied", {10000, 10000 * 1024, 0, 5000 * 1024, false}, 8505},
      {"small files copied, none placed", {10000, 10000 * 1024, 0, 10000 * 1024, false}, 9010},
      {"small files copied, half placed", {10000, 10000 * 1024, 5000, 10000 * 1024, false}, 9500},
      {"copies more than planned", {1, 100, 0, 200, false}, 8996},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.position, GaugePosition(c.counts, kGaugeStart));
  }
}

TEST(GaugePosition, NeverMovesBack) {
  // Where the bar stands already wins over less work done (a new, larger plan).
  EXPECT_EQ(9500, GaugePosition({100, 0, 10, 0, false}, 9500));
  EXPECT_EQ(9500, GaugePosition({}, 9500));
  // An install that turns to copying: the renames planned first, then the copies too.
  InstallProgress progress;
  int shown = kGaugeStart;
  progress.Plan(100, 0);
  for (int i = 0; i < 50; ++i) progress.EntryPlaced();
  shown = GaugePosition(progress.Read(), shown);
  const int before_copying = shown;
  EXPECT_GT(before_copying, kGaugeStart);
  progress.Plan(100, 100 * 1024 * 1024);
  shown = GaugePosition(progress.Read(), shown);
  EXPECT_EQ(before_copying, shown);
  for (int i = 0; i < 100; ++i) {
    progress.BytesCopied(1024 * 1024);
    const int next = GaugePosition(progress.Read(), shown);
    ASSERT_GE(next, shown);
    shown = next;
  }
  EXPECT_GT(shown, before_copying);
  // A rollback leaves it where it is; only the commit fills it.
  EXPECT_LT(shown, kGaugeFull);
  progress.Committed();
  EXPECT_EQ(kGaugeFull, GaugePosition(progress.Read(), shown));
}

TEST(InstallProgress, APlanCountsTheWorkAfresh) {
  InstallProgress progress;
  progress.Plan(3, 0);
  progress.EntryPlaced();
  progress.EntryPlaced();
  progress.BytesCopied(7);
  ProgressCounts counts = progress.Read();
  EXPECT_EQ(3u, counts.entries);
  EXPECT_EQ(2u, counts.entries_placed);
  EXPECT_EQ(7u, counts.bytes_copied);
  EXPECT_FALSE(counts.committed);
  progress.Plan(3, 900);
  counts = progress.Read();
  EXPECT_EQ(900u, counts.bytes_to_copy);
  EXPECT_EQ(0u, counts.entries_placed);
  EXPECT_EQ(0u, counts.bytes_copied);
}

// Read while another thread plans again and again: a reading never mixes
// one plan's size with another plan's progress.
TEST(InstallProgress, AReadingNeverMixesTwoPlans) {
  InstallProgress progress;
  std::atomic<bool> stop{false};
  std::thread install([&] {
    while (!stop) {
      progress.Plan(2, 0);
      progress.EntryPlaced();
      progress.EntryPlaced();
      progress.Plan(1, 0);
      progress.EntryPlaced();
    }
  });
  int mixed = 0;
  for (int i = 0; i < 200000; ++i) {
    const ProgressCounts counts = progress.Read();
    mixed += counts.entries_placed > counts.entries;
  }
  stop = true;
  install.join();
  EXPECT_EQ(0, mixed);
}
