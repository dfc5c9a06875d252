// Which volume a path is on, as the install asks before it decides to copy
// the staged files: told apart by volume, and through a link where it leads.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "links.h"
#include "platform/fs.h"
#include "testsupport.h"

using namespace testsupport;

namespace {

DWORD SerialOf(const std::string& path) {
  DWORD serial = 0;
  EXPECT_TRUE(platform::VolumeSerialOf(path, &serial)) << path;
  return serial;
}

TEST(Volumes, PathsOnOneVolumeShareASerialAndALinkTakesItsTargets) {
  TempDir dir;
  WriteFile(dir / "a\\file.txt", "a");
  MakeDirs(dir / "b");
  EXPECT_EQ(SerialOf(dir / "a"), SerialOf(dir / "b"));
  EXPECT_EQ(SerialOf(dir / "a"), SerialOf(dir / "a\\file.txt"));
  DWORD none = 0;
  EXPECT_FALSE(platform::VolumeSerialOf(dir / "missing", &none));

  // T: is another file system in the test prefix (scripts/lib/wine.sh).
  if (!DirExists("T:\\")) GTEST_SKIP() << "no second volume in this prefix";
  const std::string other = "T:\\volumes" + std::to_string(::GetCurrentProcessId());
  MakeDirs(other);
  EXPECT_NE(SerialOf(dir / "a"), SerialOf(other));
  ASSERT_TRUE(MakeLink(dir / "linked", other));
  EXPECT_EQ(SerialOf(other), SerialOf(dir / "linked"));
  EXPECT_TRUE(RemoveLink(dir / "linked"));
  RemoveTree(other);
}

}  // namespace

// A flush answers success only where the file system flushed: a file, a
// read-only one (which stays read-only), a folder's entries; never for what
// isn't there. Each volume names its file system.
TEST(Volumes, AFlushReachesFilesReadOnlyFilesAndFoldersAndEachVolumeNamesItsFileSystem) {
  TempDir dir;
  WriteFile(dir / "a\\file.txt", "a");
  WriteFile(dir / "a\\read-only.txt", "r");
  ASSERT_TRUE(::SetFileAttributesW(LongPath(dir / "a\\read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  for (const std::string& path : {dir / "a\\file.txt", dir / "a\\read-only.txt", dir / "a", dir / "a\\"})
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::FlushToDisk(path)) << path;
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_READONLY),
            ::GetFileAttributesW(LongPath(dir / "a\\read-only.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ("r", ReadFile(dir / "a\\read-only.txt"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), platform::FlushToDisk(dir / "a\\missing.txt"));
  std::string system;
  EXPECT_TRUE(platform::FileSystemNameOf(dir / "a", &system));
  EXPECT_FALSE(system.empty());
  std::printf("file system of %s: %s\n", dir.path().c_str(), system.c_str());
}
