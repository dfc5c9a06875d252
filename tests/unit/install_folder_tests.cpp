#include <gtest/gtest.h>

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
