#include <gtest/gtest.h>

#include "program/install/install.h"
#include "program/update.h"

TEST(NormalizeInstallFolder, EndsWithOneBackslashAndKeepsNetworkPrefixes) {
  struct Case {
    const char* stored;
    const char* expected;
  } cases[] = {
      {"C:\\Program Files\\Orbelin", "C:\\Program Files\\Orbelin\\"},
      {"C:\\Program Files\\Orbelin\\", "C:\\Program Files\\Orbelin\\"},
      {"C:\\A\\\\B", "C:\\A\\B\\"},
      {"C:\\A\\\\\\B", "C:\\A\\\\B\\"},  // pairs go left to right, without overlap
      {"\\\\server\\share\\Orbelin", "\\\\server\\share\\Orbelin\\"},
      {"\\\\server\\\\share\\Orbelin\\", "\\\\server\\share\\Orbelin\\"},
      {"\\\\?\\C:\\Orbelin", "\\\\?\\C:\\Orbelin\\"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, update::NormalizeInstallFolder(c.stored)) << c.stored;
}

// The lock file lies where the install works: in the install folder as the
// file system names it, whatever spelling the registry value used.
TEST(LockFilePath, IsInTheNormalisedInstallFolder) {
  EXPECT_EQ("C:\\Orbelin\\obupdate.lock", update::LockFilePath("C:\\Orbelin\\"));
  EXPECT_EQ("C:\\Orbelin\\obupdate.lock", update::LockFilePath("C:\\Orbelin.\\"));
  EXPECT_EQ("C:\\Orbelin\\obupdate.lock", update::LockFilePath("C:\\Apps\\..\\Orbelin\\"));
}
