#include <gtest/gtest.h>

#include "program/mainform.h"

using mainform::CentredStart;

// Plain integer division would cut toward zero: 808 - 125 = 683 would give 341 instead of 342, and
// 808 - 811 = -3 would give -1 instead of -2.
TEST(CentredStart, HalvesRoundToEven) {
  struct Case {
    int container, size, start;
  } cases[] = {
      {808, 124, 342},  // even difference: exact
      {808, 125, 342},  // 341.5
      {808, 127, 340},  // 340.5
      {808, 301, 254},  // the picture: 253.5
      {480, 301, 90},   // 89.5
      {808, 808, 0},
      // Wider than the form: the same rule on the negative side.
      {808, 809, 0},    // -0.5
      {808, 811, -2},   // -1.5
      {808, 813, -2},   // -2.5
      {808, 812, -2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.start, CentredStart(c.container, c.size)) << c.container << " / " << c.size;
  }
}

TEST(CopyrightLine, TextAndPlace) {
  EXPECT_EQ("Copyright \xC2\xA9 2025 Brannock. All rights reserved.", mainform::CopyrightText(2025));
  EXPECT_EQ("Copyright \xC2\xA9 1999 Brannock. All rights reserved.", mainform::CopyrightText(1999));
  // 480 - 16 - 35 = 429.
  EXPECT_EQ(429, mainform::CopyrightTop(480, 16, 35));
}
