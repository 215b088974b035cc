#include "placement/choice.h"

#include <gtest/gtest.h>

#include <fstream>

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
    write_file(places.bootstrap / "core" / "__init__.py", "");
    if (c.bootstrap_version) write_file(places.bootstrap / "VERSION", "1.0\n");
    if (c.loose_parent_is_a_file) write_file(places.loose_parent.value(), "a file");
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
    EXPECT_EQ(fs::exists(places.loose_parent.value() / "connector" / "VERSION"), c.adopted);
    if (c.adopted) {
      EXPECT_EQ(read_file(places.loose_parent.value() / "connector" / "VERSION"), "1.0\n");
    }
    if (c.tree == Tree::kBootstrapOnly) {
      EXPECT_FALSE(fs::exists(tmp.path() / "home")) << "a root command created something of a user's";
    }
  }
}

TEST(ChooseFirstEntry, WithoutALooseParentAUserCommandFails) {
  TempDir tmp;
  Places places{tmp.path() / "connector", {Status::failure("home directory", {}, "Could not determine"), {}}};
  write_file(places.bootstrap / "VERSION", "1.0\n");
  EXPECT_FALSE(choose_first_entry(Tree::kPerUser, places, {}).is_ok());
  // A root command does not need one.
  auto root = choose_first_entry(Tree::kBootstrapOnly, places, {});
  ASSERT_TRUE(root.is_ok());
  EXPECT_EQ(root.value(), tmp.path());
}

}  // namespace
}  // namespace placement
