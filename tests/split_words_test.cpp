#include "split_words.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zr {
namespace {

TEST(SplitWords, BlanksSeparateAndNothingElseDoes) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"ssh", {"ssh"}},
      {"ssh -x -o BatchMode=yes", {"ssh", "-x", "-o", "BatchMode=yes"}},
      {"  \tssh\t\t-x  ", {"ssh", "-x"}},
      // No quoting: quotes and backslashes stay in their words.
      {"sh -c 'a b'", {"sh", "-c", "'a", "b'"}},
      {"a\\ b\nc", {"a\\", "b\nc"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_words(c.text), c.words) << "'" << c.text << "'";
}

}  // namespace
}  // namespace zr
