/*
 * Checks that an automatic-reset event and CData work at all.
 */
#include <gtest/gtest.h>
#include "Data.h"
#include "Event.h"
#include "Thread.h"
TEST(Smoke, Builds) {
  CEvent e(false, false);
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  CData d("ab", 2);
  EXPECT_EQ(d.GetLength(), 2u);
}
