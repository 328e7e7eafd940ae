/*
 * Checks that an error travels up through QM_TRY with its context, and that value_or replaces a
 * failed result.
 */
#include "utils/result.h"

#include <gtest/gtest.h>

namespace player {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Err(Error::format("not a digit: {}", c));
  return c - '0';
}

Result<int> sum_two(const char* s) {
  QM_TRY(int a, parse_digit(s[0]));
  // The context goes on before QM_TRY returns, so only a failure of the second digit carries it:
  // "3x" gives "second digit: not a digit: x".
  QM_TRY(int b, parse_digit(s[1]).context("second digit"));
  return a + b;
}

TEST(Result, PropagatesErrorsWithContext) {
  EXPECT_EQ(*sum_two("34"), 7);
  auto bad = sum_two("3x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().what(), "second digit");
  EXPECT_EQ(bad.error().root(), "not a digit: x");
  EXPECT_EQ(bad.error().full(), "second digit: not a digit: x");
}

TEST(Result, StatusAndValueOr) {
  Status s = ok_status();
  EXPECT_TRUE(s.ok());
  Result<int> e = Err(Error("no"));
  EXPECT_EQ(e.value_or(5), 5);
}

}  // namespace
}  // namespace player
