// Which volume a path is on, as the install asks before it decides to copy
// the staged files: told apart by volume, and through a link where it leads.
#include <windows.h>

#include <gtest/gtest.h>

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
