#include "runtime/chardb.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <gtest/gtest.h>

#include <random>

#include "placement/version.h"
#include "runtime/object.h"

// The placement layer's character tables and version ordering against the
// run time they stand in for, and against the code tree's own ordering.

namespace runtime {
namespace {

TEST(CharacterDatabase, TablesAreTheRunTimesOwn) {
  for (char32_t c = 0; c < 0x110000; ++c) {
    ASSERT_EQ(decimal_value(c), Py_UNICODE_TODECIMAL(static_cast<Py_UCS4>(c))) << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(is_space(c), static_cast<bool>(Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)))) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(CharacterDatabase, DecodesAsTheRunTimeReadsTextFiles) {
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::u32string> text;
  } cases[] = {
      {"windows line ends", "1.4\r\n\r", U"1.4\n\n"},
      {"unicode", "\u0663.\u096a", U"\u0663.\u096a"},
      {"byte-order mark kept", "\xEF\xBB\xBF" "1", U"\uFEFF1"},
      {"undecodable", "1.\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeResult got = decode_default_text(c.bytes);
    EXPECT_EQ(got.text, c.text) << got.error;
    EXPECT_EQ(got.error.empty(), c.text.has_value()) << got.error;
  }
}

// The shell and the code tree must order versions alike, or the updater
// would install trees the adoption replaces (or the reverse): the shell's
// ordering against the tree's own `is_newer`, on generated texts.
TEST(VersionOrdering, AgreesWithTheCodeTreesOwn) {
  Ref sys_path = Ref::checked(PyImport_ImportModule("sys"));
  Ref path = Ref::checked(PyObject_GetAttrString(sys_path.get(), "path"));
  Ref tree_parent = fs_text(CONNECTOR_REFERENCE_TREE_PARENT);
  ASSERT_EQ(PyList_Insert(path.get(), 0, tree_parent.get()), 0);
  Ref tree_is_newer = import_attr("connector.core.versions", "is_newer");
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
    Ref pa = Ref::checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, a.data(), static_cast<Py_ssize_t>(a.size())));
    Ref pb = Ref::checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, b.data(), static_cast<Py_ssize_t>(b.size())));
    Ref r = Ref::checked(PyObject_CallFunctionObjArgs(tree_is_newer.get(), pa.get(), pb.get(), nullptr));
    ASSERT_EQ(placement::_is_newer(a, b), r.get() == Py_True) << "case " << i;
  }
  ASSERT_EQ(PySequence_DelItem(path.get(), 0), 0);
}

}  // namespace
}  // namespace runtime
