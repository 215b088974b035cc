/*
 * Checks the location rules for all three systems from one table, whatever system the test is
 * built for, because the rules see just the inputs that inputs_for makes from a row. A second
 * test, left out on Windows, compares live_inputs with the environment and user database of the
 * running process.
 */
#include "placement/locations.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include <map>

namespace placement {
namespace {

// One row holds the inputs and both expected locations. A variable missing from env is unset,
// while one mapped to an empty string is set but empty, and the rules can treat the two
// differently.
struct LocationCase {
  const char* name;
  OsTag os;
  std::map<std::string, std::string> env;
  std::optional<std::string> user_database_home;
  const char* executable;
  std::optional<std::string> loose_parent;  // nullopt: cannot be formed
  const char* bootstrap;
};

LocationInputs inputs_for(const LocationCase& c) {
  LocationInputs in;
  in.os = c.os;
  // Both lookups hold the row by reference, so it must outlive the returned inputs; the rows in
  // TablePerOs do.
  in.env = [&c](std::string_view name) -> std::optional<std::string> {
    auto it = c.env.find(std::string(name));
    if (it == c.env.end()) return std::nullopt;
    return it->second;
  };
  in.user_database_home = [&c] { return c.user_database_home; };
  in.executable = c.executable;
  // Fixed here and not taken from the build configuration, so that the expected Linux paths hold
  // for any configured prefix.
  in.linux_prefix = "/opt/tollvane-connector";
  return in;
}

TEST(Locations, TablePerOs) {
  // Some rows carry a value that must be ignored: XDG_DATA_HOME beside HOME on Linux, a database
  // home on Windows, and a database home beside an empty HOME, which gives the root. With HOME
  // /home/u// both trailing slashes go before .local is joined on.
  const LocationCase cases[] = {
      {"windows LOCALAPPDATA", OsTag::kWindows, {{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}, {"USERPROFILE", "C:\\Users\\u"}},
       std::nullopt, "C:\\Program Files\\Tollvane\\tollvane-connector.exe",
       "C:\\Users\\u\\AppData\\Local\\Tollvane\\Connector", "C:\\Program Files\\Tollvane\\connector"},
      {"windows empty LOCALAPPDATA", OsTag::kWindows, {{"LOCALAPPDATA", ""}, {"USERPROFILE", "C:\\Users\\u"}},
       std::nullopt, "C:\\T\\x.exe", "C:\\Users\\u\\Tollvane\\Connector", "C:\\T\\connector"},
      {"windows missing LOCALAPPDATA", OsTag::kWindows, {{"USERPROFILE", "C:\\Users\\u"}}, std::nullopt,
       "C:\\T\\x.exe", "C:\\Users\\u\\Tollvane\\Connector", "C:\\T\\connector"},
      {"windows HOMEDRIVE and HOMEPATH", OsTag::kWindows, {{"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\Users\\v"}},
       std::nullopt, "C:\\T\\x.exe", "D:\\Users\\v\\Tollvane\\Connector", "C:\\T\\connector"},
      {"windows HOMEPATH alone", OsTag::kWindows, {{"HOMEPATH", "\\Users\\v"}}, std::nullopt, "C:\\T\\x.exe",
       "\\Users\\v\\Tollvane\\Connector", "C:\\T\\connector"},
      {"windows no home", OsTag::kWindows, {{"HOMEDRIVE", "D:"}}, std::string("/ignored"), "C:\\T\\x.exe",
       std::nullopt, "C:\\T\\connector"},
      {"mac bundle", OsTag::kMac, {{"HOME", "/Users/u"}}, std::nullopt,
       "/Applications/Tollvane.app/Contents/MacOS/tollvane-connector",
       "/Users/u/Library/Application Support/Tollvane/Connector",
       "/Applications/Tollvane.app/Contents/Resources/connector"},
      {"mac without HOME", OsTag::kMac, {}, std::string("/Users/db"), "/A/B/C/x",
       "/Users/db/Library/Application Support/Tollvane/Connector", "/A/B/Resources/connector"},
      {"mac bundle below a folder with spaces", OsTag::kMac, {{"HOME", "/Users/Zoë Q"}}, std::nullopt,
       "/Users/Zoë Q/Apps/Tollvane Connector.app/Contents/MacOS/tollvane-connector",
       "/Users/Zoë Q/Library/Application Support/Tollvane/Connector",
       "/Users/Zoë Q/Apps/Tollvane Connector.app/Contents/Resources/connector"},
      {"mac executable at the root", OsTag::kMac, {{"HOME", "/var/root"}}, std::nullopt, "/x",
       "/var/root/Library/Application Support/Tollvane/Connector", "/Resources/connector"},
      {"linux HOME", OsTag::kLinux, {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/elsewhere"}}, std::nullopt,
       "/usr/local/bin/tollvane-connector", "/home/u/.local/share/tollvane-connector",
       "/opt/tollvane-connector/connector"},
      {"linux HOME with trailing slash", OsTag::kLinux, {{"HOME", "/home/u//"}}, std::nullopt, "/x",
       "/home/u/.local/share/tollvane-connector", "/opt/tollvane-connector/connector"},
      {"linux empty HOME is the root", OsTag::kLinux, {{"HOME", ""}}, std::string("/home/db"), "/x",
       "/.local/share/tollvane-connector", "/opt/tollvane-connector/connector"},
      {"linux without HOME", OsTag::kLinux, {}, std::string("/home/db"), "/somewhere/else/x",
       "/home/db/.local/share/tollvane-connector", "/opt/tollvane-connector/connector"},
      {"linux no home at all", OsTag::kLinux, {}, std::nullopt, "/x", std::nullopt,
       "/opt/tollvane-connector/connector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocationInputs in = inputs_for(c);
    auto loose = loose_parent(in);
    if (c.loose_parent) {
      // Ends the whole test, not just this row, because the value below means nothing after a
      // failure.
      ASSERT_TRUE(loose.is_ok()) << loose.status().to_string();
      EXPECT_EQ(loose.value(), *c.loose_parent);
    } else {
      EXPECT_FALSE(loose.is_ok());
    }
    // Outside the branch, as the bootstrap directory must come out right even for rows without a
    // home.
    EXPECT_EQ(bootstrap_dir(in), c.bootstrap);
  }
}

#if !defined(_WIN32)
TEST(Locations, LiveInputsReadThisProcess) {
  EXPECT_EQ(_os(), OsTag::kLinux);
  LocationInputs in = live_inputs();
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  ASSERT_TRUE(in.user_database_home());
  EXPECT_EQ(*in.user_database_home(), pw->pw_dir);
  const char* home = std::getenv("HOME");
  // HOME may be unset where the tests run; then there is nothing to compare.
  if (home) {
    EXPECT_EQ(in.env("HOME"), std::string(home));
  }
  // An unset variable has to come back as nullopt and not as an empty string, or home_dir would
  // take / for the home and skip the user database.
  EXPECT_FALSE(in.env("CONNECTOR_SURELY_UNSET_VARIABLE"));
}
#endif

}  // namespace
}  // namespace placement
