// The detector of folders that changed: a folder whose facts did not move
// since it was listed is not listed again, but for where its time can't be
// trusted to have moved.
#include <gtest/gtest.h>

#include <cstdint>

#include "program/install/close_check.h"

namespace {

constexpr std::uint64_t kMs = 10000;        // 100 ns units
constexpr std::uint64_t kSecond = 1000 * kMs;
// A time as NTFS keeps it (to 100 ns), and one as FAT does (to 2 s).
constexpr std::uint64_t kFine = 133800000001234567ull, kCoarse = 133800000020000000ull;

update::FolderSeen Seen(std::uint64_t time, std::uint64_t read_at, DWORD attributes = FILE_ATTRIBUTE_DIRECTORY) {
  update::FolderSeen seen;
  seen.facts.attributes = attributes;
  seen.facts.write_time = time;
  seen.read_at = read_at;
  return seen;
}

platform::FileFacts Now(std::uint64_t time, DWORD attributes = FILE_ATTRIBUTE_DIRECTORY) {
  platform::FileFacts now;
  now.attributes = attributes;
  now.write_time = time;
  return now;
}

TEST(FolderTimes, AFolderIsListedAgainWhereItsFactsMovedOrCantBeTrusted) {
  const struct {
    const char* what;
    update::FolderSeen seen;
    platform::FileFacts now;
    bool keeps_times;
    bool listed;
  } cases[] = {
      {"nothing moved, read long after its time", Seen(kFine, kFine + 10 * kSecond), Now(kFine), true, false},
      {"its time moved", Seen(kFine, kFine + 10 * kSecond), Now(kFine + 1), true, true},
      {"its attributes moved", Seen(kFine, kFine + 10 * kSecond),
       Now(kFine, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN), true, true},
      {"read within the same tick as its time (racy)", Seen(kFine, kFine + 10 * kMs), Now(kFine), true, true},
      {"read just past the racy margin", Seen(kFine, kFine + 60 * kMs), Now(kFine), true, false},
      {"a time to 2 s, read 1 s after it", Seen(kCoarse, kCoarse + kSecond), Now(kCoarse), true, true},
      {"a time to 2 s, read 3 s after it", Seen(kCoarse, kCoarse + 3 * kSecond), Now(kCoarse), true, false},
      {"a time ahead of the clock", Seen(kFine + 10 * kSecond, kFine), Now(kFine + 10 * kSecond), true, true},
      {"a file system that keeps no folder times", Seen(kFine, kFine + 10 * kSecond), Now(kFine), false, true},
      {"a linked folder",
       Seen(kFine, kFine + 10 * kSecond, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
       Now(kFine, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT), true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.listed, update::MayHaveChanged(c.seen, c.now, c.keeps_times)) << c.what;
}

TEST(FolderTimes, OnlyNtfsAndRefsKeepFolderTimesWellEnough) {
  for (const char* kept : {"NTFS", "ntfs", "ReFS"}) EXPECT_TRUE(update::KeepsFolderTimes(kept)) << kept;
  for (const char* loose : {"FAT32", "FAT", "exFAT", "", "9P"}) EXPECT_FALSE(update::KeepsFolderTimes(loose)) << loose;
}

}  // namespace
