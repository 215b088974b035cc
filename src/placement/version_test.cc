#include "placement/version.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "placement/test_util.h"
#include "runtime/chardb.h"

namespace placement {
namespace {

std::u32string u32(std::string_view utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::vector<std::string> digits_of(const VersionSequence& seq) {
  std::vector<std::string> out;
  for (const auto& n : seq) out.push_back(n.digits);
  return out;
}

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

// The same rule written with the run time's own str methods and integers.
constexpr const char* kReference = R"(
import unicodedata
def ref_parse(text):
    out = []
    for piece in text.strip().split('.'):
        run = ''
        for ch in piece:
            if not ch.isdecimal():
                break
            run += str(unicodedata.decimal(ch))
        out.append(int(run) if run else 0)
    return out
def ref_is_newer(a, b):
    return ref_parse(a) > ref_parse(b)
)";

TEST(Version, CharacterTablesAreTheRunTimesOwn) {
  for (char32_t c = 0; c < 0x110000; ++c) {
    ASSERT_EQ(runtime::decimal_value(c), Py_UNICODE_TODECIMAL(static_cast<Py_UCS4>(c))) << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(runtime::is_space(c), static_cast<bool>(Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)))) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Version, AgreesWithTheRunTimeOnGeneratedTexts) {
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* ran = PyRun_String(kReference, Py_file_input, globals, globals);
  ASSERT_NE(ran, nullptr);
  Py_DECREF(ran);
  PyObject* ref = PyDict_GetItemString(globals, "ref_is_newer");
  const std::u32string alphabet = U"0123456789..-ab \t\u0663\u096a\uff17\u00a0\u2028x00";
  std::mt19937 rng(20261220);
  std::uniform_int_distribution<std::size_t> len(0, 12), pick(0, alphabet.size() - 1);
  auto make = [&] {
    std::u32string s;
    for (std::size_t n = len(rng); n > 0; --n) s.push_back(alphabet[pick(rng)]);
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::u32string a = make(), b = make();
    PyObject* pa = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, a.data(), static_cast<Py_ssize_t>(a.size()));
    PyObject* pb = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, b.data(), static_cast<Py_ssize_t>(b.size()));
    PyObject* r = PyObject_CallFunctionObjArgs(ref, pa, pb, nullptr);
    ASSERT_NE(r, nullptr);
    bool expected = r == Py_True;
    Py_DECREF(r);
    Py_DECREF(pa);
    Py_DECREF(pb);
    ASSERT_EQ(_is_newer(a, b), expected) << "case " << i;
  }
  Py_DECREF(globals);
}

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = dir.path() / c.name;
    std::filesystem::create_directories(tree);
    if (c.content) std::ofstream(tree / "VERSION", std::ios::binary) << *c.content;
    auto v = _version(tree);
    EXPECT_EQ(v.is_ok(), c.ok) << v.status.to_string();
    if (c.ok) {
      EXPECT_EQ(v.value, c.expected);
    }
  }
  // A directory in the file's place cannot be read: empty text.
  std::filesystem::create_directories(dir.path() / "dir" / "VERSION");
  auto v = _version(dir.path() / "dir");
  EXPECT_TRUE(v.is_ok());
  EXPECT_TRUE(v.value.empty());
}

}  // namespace
}  // namespace placement
