/*
 * Checks version handling from text to decision: splitting into numbers, ordering two texts, and
 * reading the file of a tree. The first two tests feed UTF-8 literals through the test decoder,
 * and the last writes real files under a temporary directory and hands the same decoder to
 * _version. No interpreter is needed.
 */
#include "placement/version.h"

#include <gtest/gtest.h>

#include <fstream>

#include "placement/test_util.h"

namespace placement {
namespace {

// Takes the decoded text without a check, so the literals passed in must be valid UTF-8.
std::u32string u32(std::string_view utf8) { return *utf8_text(utf8).text; }

std::vector<std::string> digits_of(const VersionSequence& seq) {
  std::vector<std::string> out;
  for (const auto& n : seq) out.push_back(n.digits);
  return out;
}

// Each dot adds a number even with nothing beside it, so "." gives two zeros. The byte-order
// mark's literal is split from "1.2" because a hex escape would take the 1 as one more of its
// digits.
TEST(Version, ParseExamples) {
  const struct {
    const char* text;
    std::vector<std::string> expected;
  } cases[] = {
      {"1.10.3", {"1", "10", "3"}},
      {"2.0-beta", {"2", "0"}},
      {"v2.1", {"0", "1"}},
      {"1..2", {"1", "0", "2"}},
      {"", {"0"}},
      {"  1.2\n", {"1", "2"}},
      {"007.0", {"7", "0"}},
      {"\xEF\xBB\xBF" "1.2", {"0", "2"}},  // a byte-order mark is no digit
      {"\xD9\xA3.\xE0\xA5\xAA", {"3", "4"}},  // Arabic-Indic three, Devanagari four
      {"123456789012345678901234567890.1", {"123456789012345678901234567890", "1"}},
      {".", {"0", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(digits_of(_parse(u32(c.text))), c.expected);
  }
}

// Covers both directions where length decides: "0.0" is newer than "0", but "0" is not newer than
// "", since empty text also parses to one zero.
TEST(Version, OrderingExamples) {
  const struct {
    const char* candidate;
    const char* installed;
    bool newer;
  } cases[] = {
      {"1.2.0", "1.2", true},   {"1.2", "1.2.0", false},
      {"1.10", "1.9", true},    {"0.0", "0", true},
      {"01.2", "1.2", false},   {"1.4.0", "1.4.0", false},
      {"1.4.0", "1.5.0", false}, {"1.4.0", "1.4", true},
      {"1.10.0", "1.9.9", true}, {"0", "", false},
      {"", "", false},          {"99999999999999999999999", "99999999999999999999998", true},
      {"18446744073709551617", "18446744073709551615", true},  // past 64 bits, no wrap
      {"4294967296", "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " vs " + c.installed);
    EXPECT_EQ(_is_newer(u32(c.candidate), u32(c.installed)), c.newer);
  }
}

// A missing file and an undecodable one must differ: the first is ok with empty text, the second a
// failure.
TEST(Version, ReadsTheVersionFile) {
  TempDir dir;
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::u32string expected;
    bool ok;
  } cases[] = {
      {"plain", "1.4.0\n", U"1.4.0", true},
      {"windows line ends", "\r\n 1.4.0\r\n", U"1.4.0", true},
      {"unicode white space", "\u2003" "1.2\u3000", U"1.2", true},
      {"byte-order mark kept", "\xEF\xBB\xBF" "1.2", U"\uFEFF1.2", true},
      {"missing", std::nullopt, U"", true},
      {"undecodable", "1.\xff", U"", false},
  };
  // The run time's own decoding is tested with the run time (chardb_test.cc).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = dir.path() / c.name;
    std::filesystem::create_directories(tree);
    // Binary mode keeps the "\r\n" bytes as given on every platform, so the decoder really meets
    // them.
    if (c.content) std::ofstream(tree / "VERSION", std::ios::binary) << *c.content;
    auto v = _version(tree, utf8_text);
    EXPECT_EQ(v.is_ok(), c.ok) << v.status().to_string();
    // On failure only the status counts, so the value is not compared.
    if (c.ok) {
      EXPECT_EQ(v.value(), c.expected);
    }
  }
  // A directory in the file's place cannot be read: empty text.
  std::filesystem::create_directories(dir.path() / "dir" / "VERSION");
  // The directory opens or not depending on the platform, but either way the read fails and yields
  // ok with empty text.
  auto v = _version(dir.path() / "dir", utf8_text);
  EXPECT_TRUE(v.is_ok());
  EXPECT_TRUE(v.value().empty());
}

}  // namespace
}  // namespace placement
