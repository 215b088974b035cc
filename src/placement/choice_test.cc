/*
 * Drives choose_first_entry against real directories, links, modes and owners laid out in a
 * temporary directory, and checks the returned entry, the refusal text or what is left on disk.
 * Where the result alone cannot show whether an adoption copied anything, the test looks for the
 * adopted tree afterwards. The path-check cases each build their own layout first, then expect
 * either the fully resolved loose parent or a refusal that names the offending place. The rest
 * covers a loose parent that could not be formed, which stops user commands but not root ones.
 */
#include "placement/choice.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "placement/test_util.h"

namespace placement {
namespace {
namespace fs = std::filesystem;

TEST(ChooseFirstEntry, IsDecidedByTreeAndPlaces) {
  struct Case {
    const char* name;
    Tree tree;
    bool bootstrap_version;
    // Something at the loose parent's place that makes the adoption fail.
    bool loose_parent_is_a_file;
    bool interrupted;
    // "bootstrap parent", "loose parent", "none" or "interrupted".
    std::string first;
    // Tells apart the user rows that return the same entry: a dropped failure, nothing to adopt
    // and a real copy all give the loose parent.
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"root, VERSION", Tree::kBootstrapOnly, true, false, false, "bootstrap parent", false},
      {"root, no VERSION", Tree::kBootstrapOnly, false, false, false, "none", false},
      {"user, adoption ok", Tree::kPerUser, true, false, false, "loose parent", true},
      {"user, nothing to adopt", Tree::kPerUser, false, false, false, "loose parent", false},
      {"user, adoption failed", Tree::kPerUser, true, true, false, "loose parent", false},
      {"user, adoption interrupted", Tree::kPerUser, true, false, true, "interrupted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Places places{tmp.path() / "prefix" / "connector", {Status::ok(), tmp.path() / "home" / "loose"}};
    // The bootstrap directory exists in every row, so "no VERSION" tests for the missing file and
    // not for a missing tree.
    write_file(places.bootstrap / "core" / "__init__.py", "");
    if (c.bootstrap_version) write_file(places.bootstrap / "VERSION", "1.0\n");
    // A regular file cannot hold the connector directory, so the copy must fail, yet the path is
    // still returned as the first entry.
    if (c.loose_parent_is_a_file) write_file(places.loose_parent.value(), "a file");
    // The decoder stays unset: with no installed tree the adoption is due at once, before a
    // version is read.
    AdoptionOptions options;
    options.interrupted = [&c] { return c.interrupted; };

    auto got = choose_first_entry(c.tree, places, options);
    if (c.first == "interrupted") {
      EXPECT_TRUE(got.status().is_interrupted());
    } else {
      ASSERT_TRUE(got.is_ok()) << got.status().to_string();
      std::optional<fs::path> want;
      if (c.first == "bootstrap parent") want = places.bootstrap.parent_path();
      if (c.first == "loose parent") want = places.loose_parent.value();
      EXPECT_EQ(got.value(), want);
    }
    // With a file at the loose parent's place this is false and does not throw, as a path through
    // a regular file counts as not found.
    EXPECT_EQ(fs::exists(places.loose_parent.value() / "connector" / "VERSION"), c.adopted);
    if (c.adopted) {
      EXPECT_EQ(read_file(places.loose_parent.value() / "connector" / "VERSION"), "1.0\n");
    }
    // Holds only while no root row sets loose_parent_is_a_file, since the set-up would then create
    // home itself.
    if (c.tree == Tree::kBootstrapOnly) {
      EXPECT_FALSE(fs::exists(tmp.path() / "home")) << "a root command created something of a user's";
    }
  }
}

// Every place a user command would run code from or write to is reached only
// through directories and links that root or the user alone can change.
TEST(ChooseFirstEntry, ChecksEveryPlaceOnTheWayToTheLooseParent) {
  // Should be a uid without an account: a named user would be shown as "name (uid 4242)" and the
  // expected text would not match.
  constexpr uid_t kOther = 4242;
  struct Case {
    const char* name;
    std::function<void(const fs::path& top)> lay_out;
    // The entry below the resolved top, or empty for a refusal.
    std::string entry;
    // For a refusal: the place named, below top, and what the line says of it.
    std::string refused_place;
    std::string refused_why;
    bool needs_root;
  };
  // Permissions are set separately because creation applies the umask. Only the last directory
  // gets the mode; one above it needs its own call.
  auto dir = [](const fs::path& p, fs::perms mode = fs::perms(0755)) {
    fs::create_directories(p);
    fs::permissions(p, mode);
  };
  auto link = [](const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(target, at);
  };
  // lchown changes a link itself and not its target. A failed assertion here leaves only this
  // lambda, not the test.
  auto give = [kOther](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0); };
  const std::vector<Case> cases = {
      {"own places", [&](const fs::path& t) { dir(t / "home" / "loose" / "connector"); }, "home/loose", "", "", false},
      {"loose parent still missing", [&](const fs::path& t) { dir(t / "home"); }, "home/loose", "", "", false},
      {"home through a link of one's own, resolved",
       [&](const fs::path& t) {
         dir(t / "real" / "loose");
         link("real", t / "home");
       },
       "real/loose", "", "", false},
      {"a link that leads through a link",
       [&](const fs::path& t) {
         dir(t / "a" / "b" / "loose");
         // The target need not exist yet. Once x leads to a, home/loose becomes x/b/loose and then
         // a/b/loose.
         link(t / "x" / "b", t / "home");
         link("a", t / "x");
       },
       "a/b/loose", "", "", false},
      {"sticky directory on the way", [&](const fs::path& t) {
         // The walk ends in loose, mode 0755, so the sticky home is only passed through and its
         // write bits are excused.
         dir(t / "home" / "loose");
         fs::permissions(t / "home", fs::perms(01777));
       }, "home/loose", "", "", false},
      {"directory on the way writable by others",
       [&](const fs::path& t) {
         dir(t / "home" / "loose");
         fs::permissions(t / "home", fs::perms(0777));
       },
       "", "home", "(mode 0777) can be written by others", false},
      {"linked-to directory writable by group",
       [&](const fs::path& t) {
         dir(t / "shared" / "loose");
         // 0775 & 0022 leaves 0020, the group's write bit. The refusal names the directory behind
         // the link, as a link's own mode is not checked.
         fs::permissions(t / "shared", fs::perms(0775));
         link("shared", t / "home");
       },
       "", "shared", "(mode 0775) can be written by others", false},
      {"sticky directory where the loose parent is still missing",
       [&](const fs::path& t) { dir(t / "home", fs::perms(01777)); }, "", "home",
       "(mode 1777) can be written by others", false},
      {"loose parent writable by group",
       [&](const fs::path& t) { dir(t / "home" / "loose", fs::perms(0775)); }, "", "home/loose",
       "(mode 0775) can be written by others", false},
      {"tree writable by others",
       [&](const fs::path& t) {
         dir(t / "home" / "loose" / "connector");
         // Sticky on purpose: it passes the check on the way, so the refusal comes from the
         // stricter check at the walk's end.
         fs::permissions(t / "home" / "loose" / "connector", fs::perms(01777));
       },
       "", "home/loose/connector", "(mode 1777) can be written by others", false},
      {"links that loop", [&](const fs::path& t) { link("home", t / "home"); }, "", "home",
       "Too many levels of symbolic links, so it cannot be checked", false},
      {"a link on the way that another user owns",
       [&](const fs::path& t) {
         dir(t / "real" / "loose");
         link("real", t / "home");
         give(t / "home");
       },
       "", "home", "belongs to uid 4242", true},
      {"a directory on the way that another user owns, reached through a link",
       [&](const fs::path& t) {
         dir(t / "theirs" / "mine" / "loose");
         // mine and loose keep their owner, but whoever owns the directory above could replace
         // them.
         give(t / "theirs");
         link("theirs/mine", t / "home");
       },
       "", "theirs", "belongs to uid 4242", true},
      {"the tree a link into another user's place",
       [&](const fs::path& t) {
         dir(t / "home" / "loose");
         dir(t / "theirs" / "connector");
         give(t / "theirs");
         // The loose parent itself passes; the second walk, from there to the tree, meets theirs.
         link(t / "theirs" / "connector", t / "home" / "loose" / "connector");
       },
       "", "theirs", "belongs to uid 4242", true},
      {"another user's tree in one's own loose parent",
       [&](const fs::path& t) {
         dir(t / "home" / "loose" / "connector");
         give(t / "home" / "loose" / "connector");
       },
       "", "home/loose/connector", "belongs to uid 4242", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      std::printf("skipped \"%s\": needs root to hand a place to another user\n", c.name);
      // Skips this row only; GTEST_SKIP would end the whole test.
      continue;
    }
    TempDir tmp;
    // The returned entry has its links resolved, so the expected paths must start from a resolved
    // top as well.
    const fs::path top = fs::canonical(tmp.path());
    c.lay_out(top);
    Places places{top / "prefix" / "connector", {Status::ok(), top / "home" / "loose"}};
    // The bootstrap tree is never created, so the adoption returns early and default options are
    // enough.
    auto got = choose_first_entry(Tree::kPerUser, places, {});
    if (!c.entry.empty()) {
      ASSERT_TRUE(got.is_ok()) << got.status().to_string();
      EXPECT_EQ(got.value(), top / c.entry);
      continue;
    }
    ASSERT_TRUE(got.status().is_refused()) << got.status().to_string();
    const std::string line = got.status().to_string();
    const std::string named = "tollvane-connector: " + (top / c.refused_place).string();
    // The character after the place keeps "home" from matching "home/loose": a space follows in
    // owner and mode refusals, a colon in system errors.
    EXPECT_TRUE(line.rfind(named + " ", 0) == 0 || line.rfind(named + ":", 0) == 0) << line;
    EXPECT_NE(line.find(c.refused_why), std::string::npos) << line;
    EXPECT_NE(line.find("no code is run from it and nothing is written there"), std::string::npos) << line;
  }
}

TEST(ChooseFirstEntry, WithoutALooseParentAUserCommandFails) {
  TempDir tmp;
  Places places{tmp.path() / "connector", {Status::failure("home directory", {}, "Could not determine"), {}}};
  // With VERSION present, the failure below can come only from the loose parent.
  write_file(places.bootstrap / "VERSION", "1.0\n");
  EXPECT_FALSE(choose_first_entry(Tree::kPerUser, places, {}).is_ok());
  // A root command does not need one.
  auto root = choose_first_entry(Tree::kBootstrapOnly, places, {});
  ASSERT_TRUE(root.is_ok());
  EXPECT_EQ(root.value(), tmp.path());
}

}  // namespace
}  // namespace placement
