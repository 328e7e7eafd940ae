/*
 * Table-driven checks of the lenient readers that turn ASS field text into numbers and flags. A
 * reader takes the longest usable prefix and yields zero or false when there is none, so bad text
 * is not reported as an error. Overflow sets them apart: strtou32_modulo wraps, strtoi32 clamps to
 * the nearest limit and strtod goes to infinity.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "parsers/ass/num.h"

namespace player::parsers::ass::num {
namespace {

// True means a leading "yes" in upper or lower case, or a number above zero. Digits too long for
// an integer must still keep their sign.
TEST(AssNum, ParseBool) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"  yes", true}, {"\tYES please", true}, {"yesterday", true}, {"y", false},  {"ye", false},
      {"  12", true},  {"-5", false},          {"\n1", true},       {"0", false},  {"+0", false},
      {"no", false},   {"true", false},        {"", false},         {"2", true},   {"99999999999999999999", true},
      {"-99999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bool(c.text), c.want) << c.text;
}

// 4294967297 is 2^32 + 1 and so gives 1. Base 36 reads "zz" as 35 * 36 + 35 = 1295. A leading
// newline stops this reader, while strtoi32 skips it.
TEST(AssNum, Strtou32ModuloWraps) {
  struct Case {
    std::string text;
    unsigned base;
    uint32_t want;
  };
  const Case cases[] = {
      {"0xFF", 16, 255},      {" 0XfF", 16, 255}, {"-1", 16, 0xFFFFFFFF}, {"G", 16, 0},
      {"1G", 16, 1},          {"123abc", 10, 123}, {"4294967296", 10, 0},  {"4294967297", 10, 1},
      {"\n5", 10, 0},         {"\t+7", 10, 7},     {"-1", 10, 0xFFFFFFFF}, {"zz", 36, 1295},
      {"0x", 16, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(strtou32_modulo(c.text, c.base), c.want) << c.text;
}

// Hex, inf and nan are not understood, and an exponent without digits is dropped, so "3e+" is 3.
TEST(AssNum, Strtod) {
  struct Case {
    std::string text;
    double want;
  };
  const Case cases[] = {
      {"  -1.5e1x", -15.0}, {"1e-400", 0.0}, {"1.2.3", 1.2}, {"+", 0.0},   {"0x10", 0.0}, {".", 0.0},
      {"-.", 0.0},          {"5.", 5.0},     {".5", 0.5},    {"3e", 3.0},  {"3e+", 3.0},  {"3e2", 300.0},
      {"inf", 0.0},         {"nan", 0.0},    {"\v\f 2", 2.0}, {"", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(strtod(c.text), c.want) << c.text;
  EXPECT_EQ(strtod("1e400"), HUGE_VAL);
  EXPECT_EQ(strtod("-1e400"), -HUGE_VAL);
}

// Hex 80000000 is 2^31, one above the largest int32_t, so it clamps instead of turning negative.
TEST(AssNum, Strtoi32Saturates) {
  struct Case {
    std::string text;
    unsigned base;
    int32_t want;
  };
  const Case cases[] = {
      {"0x", 16, 0},
      {"0xg", 16, 0},
      {"7fffffff", 16, 2147483647},
      {"80000000", 16, 2147483647},
      {"-80000000", 16, -2147483647 - 1},
      {"ff00", 16, 65280},
      {"0x1f", 16, 31},
      {"4294967295", 10, 2147483647},
      {"-99999999999", 10, -2147483647 - 1},
      {"99999999999999999999999", 10, 2147483647},
      {"  \n-12x", 10, -12},
      {"", 10, 0},
      {"   ", 10, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(strtoi32(c.text, c.base), c.want) << c.text;
}

}  // namespace
}  // namespace player::parsers::ass::num
