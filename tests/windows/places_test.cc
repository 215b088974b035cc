// The Windows places as this process finds them, the search-path choice and
// the adoption with a temporary installation's places, and the
// wide-character entry point.

#include <gtest/gtest.h>

#include <optional>

#include "commands.h"
#include "placement/choice.h"
#include "placement/locations.h"
#include "runtime/executable.h"
#include "support.h"

namespace placement {
namespace {

namespace fs = std::filesystem;
using wintest::TempDir;
using wintest::utf8;
using wintest::wide;

// Sets or removes variables for one case and puts them back afterwards.
class ScopedEnv {
 public:
  // Reads each old value before setting the new one. The names are kept as pointers, so they must
  // outlive this object, as string literals do.
  ScopedEnv(std::initializer_list<std::pair<const wchar_t*, std::optional<std::wstring>>> vars) {
    for (const auto& [name, value] : vars) {
      // A variable holds at most 32767 characters, so the value and its null fit.
      wchar_t buffer[32768];
      DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
      saved_.push_back({name, n ? std::optional<std::wstring>(std::wstring(buffer, n))
                                : (GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                                             : std::optional<std::wstring>(L""))});
      // A null pointer removes the variable, while an empty string leaves it set but empty; the
      // cases need both.
      SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }

 private:
  std::vector<std::pair<const wchar_t*, std::optional<std::wstring>>> saved_;
};

// The cases spell out the order of preference: a non-empty LOCALAPPDATA, then USERPROFILE, then
// HOMEDRIVE joined with HOMEPATH. HOMEDRIVE without HOMEPATH is no home and gives an error.
TEST(WindowsPlaces, LooseParentFromTheProcessEnvironment) {
  using V = std::optional<std::wstring>;
  // In these fields {} means that the variable is unset, and L"" that it is set but empty.
  struct Case {
    const char* name;
    V localappdata, userprofile, homedrive, homepath;
    std::optional<std::string> want;
  } cases[] = {
      {"LOCALAPPDATA set", L"C:\\Users\\Zoë\\AppData\\Local", L"C:\\Users\\Zoë", {}, {},
       "C:\\Users\\Zoë\\AppData\\Local\\Tollvane\\Connector"},
      {"LOCALAPPDATA empty", L"", L"C:\\Users\\p", {}, {}, "C:\\Users\\p\\Tollvane\\Connector"},
      {"LOCALAPPDATA missing", {}, L"C:\\Users\\p", {}, {}, "C:\\Users\\p\\Tollvane\\Connector"},
      {"HOMEDRIVE and HOMEPATH", {}, {}, L"D:", L"\\home\\q", "D:\\home\\q\\Tollvane\\Connector"},
      {"HOMEPATH alone", {}, {}, {}, L"\\home\\q", "\\home\\q\\Tollvane\\Connector"},
      {"no home at all", {}, {}, L"D:", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names all four variables in each case, so that none of the machine's own values leaks in.
    // They are put back at the end of each round, before the next case saves them.
    ScopedEnv env({{L"LOCALAPPDATA", c.localappdata}, {L"USERPROFILE", c.userprofile},
                   {L"HOMEDRIVE", c.homedrive}, {L"HOMEPATH", c.homepath}});
    auto got = _loose_parent();
    ASSERT_EQ(got.is_ok(), c.want.has_value()) << got.status().to_string();
    if (c.want) {
      EXPECT_EQ(text_from_path(got.value()), *c.want);
    }
  }
}

TEST(WindowsPlaces, BootstrapTreeBesideTheExecutable) {
  EXPECT_EQ(_os(), OsTag::kWindows);
  EXPECT_EQ(_bootstrap_dir(), runtime::own_executable().parent_path() / "connector");
}

// A temporary installation: its bootstrap tree is <tmp>\connector, its
// per-user trees under <tmp>\local.
class Installation : public testing::Test {
 protected:
  // Runs anew for each test on a fresh directory. The read-only file is there because adoption has
  // to copy it and later replace it; the CR LF shows whether VERSION is copied byte for byte.
  void SetUp() override {
    fs::create_directories(tmp_.path() / "connector" / "core");
    wintest::write_file(tmp_.path() / "connector" / "VERSION", "1.2.0\r\n");
    wintest::write_file(tmp_.path() / "connector" / "core" / "__init__.py", "");
    SetFileAttributesW((tmp_.path() / "connector" / "core" / "__init__.py").c_str(), FILE_ATTRIBUTE_READONLY);
  }

  // Makes the choice for the command `cmd` and folds its three outcomes into one string, so a test
  // compares a single value: "error: " with the status, "first: " with the directory to search
  // first, or "none".
  std::string choose(std::string_view cmd) {
    // The places are handed over directly, the per-user one as a lookup that succeeded, so the
    // environment of the process plays no part.
    Places places{tmp_.path() / "connector", {Status::ok(), loose_}};
    AdoptionOptions options;
    options.decode = wintest::ansi_text;
    auto choice = choose_first_entry(*shell::tree_of(cmd), places, options);
    if (!choice.is_ok()) return "error: " + choice.status().to_string();
    return choice.value() ? "first: " + text_from_path(*choice.value()) : "none";
  }

  TempDir tmp_;
  // Must stay below tmp_: members are initialised in the order of declaration, and this one reads
  // tmp_'s path.
  fs::path loose_ = tmp_.path() / "local" / "Tollvane" / "Connector";
};

TEST_F(Installation, RootCommandsUseTheBootstrapTreeOnly) {
  // The entry is the directory that contains "connector", not the tree itself.
  EXPECT_EQ(choose("enroll"), "first: " + utf8(tmp_.path().native()));
  EXPECT_FALSE(fs::exists(tmp_.path() / "local"));
  // Without its VERSION the bootstrap tree is no longer chosen, and these commands do not fall
  // back to the per-user place.
  DeleteFileW((tmp_.path() / "connector" / "VERSION").c_str());
  EXPECT_EQ(choose("native-helper"), "none");
}

// One installation goes through several runs, and each step starts from the state the one before
// left, so their order matters.
TEST_F(Installation, UserCommandsAdoptThenUseTheLooseParent) {
  if (!wintest::read_only_attributes_writable()) GTEST_SKIP() << wintest::kReadOnlyAttributesSkip;
  // There is no per-user tree yet, so the bootstrap tree is copied and the entry is already the
  // per-user parent.
  EXPECT_EQ(choose("run"), "first: " + utf8(loose_.native()));
  EXPECT_EQ(wintest::read_file(loose_ / "connector" / "VERSION"), "1.2.0\r\n");
  EXPECT_TRUE(GetFileAttributesW((loose_ / "connector" / "core" / "__init__.py").c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(fs::exists(loose_ / "connector.new"));

  // A newer per-user tree stays; a newer bootstrap tree replaces an older one,
  // read-only entries and all.
  wintest::write_file(loose_ / "connector" / "VERSION", "2.0\n");
  EXPECT_EQ(choose("status"), "first: " + utf8(loose_.native()));
  EXPECT_EQ(wintest::read_file(loose_ / "connector" / "VERSION"), "2.0\n");
  // 2.1 is above the per-user 2.0, so this run replaces the tree; in the run before, 1.2.0 was
  // below 2.0 and the tree stayed.
  wintest::write_file(tmp_.path() / "connector" / "VERSION", "2.1\n");
  EXPECT_EQ(choose("app"), "first: " + utf8(loose_.native()));
  EXPECT_EQ(wintest::read_file(loose_ / "connector" / "VERSION"), "2.1\n");
  // The lock file stays behind after an adoption.
  EXPECT_TRUE(fs::exists(loose_ / "connector.lock"));
}

// The words cover letters outside ASCII, a surrogate pair, a space, backslashes at the end and an
// inner quote. They pass through the quoting in Child, the C run time's parser and the UTF-8 echo.
TEST(WindowsEntryPoint, NonAsciiWordsArriveIntact) {
  const std::wstring words[] = {L"héllo", L"日本語", L"naïve words", L"emoji 🛰", L"back\\slash\\", L"quote\"d"};
  wintest::Child child(runtime::own_executable(),
                       {L"--child-echo-args", words[0], words[1], words[2], words[3], words[4], words[5]});
  for (const std::wstring& w : words) EXPECT_EQ(child.read_line(), utf8(w));
  EXPECT_EQ(child.wait(), 0u);
}

}  // namespace
}  // namespace placement
