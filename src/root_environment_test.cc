/*
 * Runs root_environment over small made-up environments and compares the whole result, order
 * included. The process's own environment is neither read nor changed, so the cases need no set-up
 * or clean-up.
 */
#include "root_environment.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

// A name on the allowlist is not enough for locale and zone entries: "LC_TIME=%s" goes because of
// its value, while "LANG=" stays because an empty value holds neither a slash nor a percent sign.
TEST(RootEnvironment, KeepsOnlyTheAllowlistAndFixesPath) {
  struct Case {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> kept;  // before the fixed PATH
  };
  // In the case of repeated names, the refused "TZ=/x" still uses up its name, so the acceptable
  // "TZ=UTC" after it must not take its place.
  const std::vector<Case> cases = {
      {"library settings go",
       {"OPENSSL_CONF=/home/u/evil.cnf", "OPENSSL_MODULES=/home/u", "GCONV_PATH=/home/u", "TCLLIBPATH=/home/u",
        "LD_PRELOAD=/home/u/x.so", "PYTHONPATH=/home/u", "SSL_CERT_FILE=/home/u/ca"},
       {}},
      {"the caller's PATH is replaced", {"PATH=/home/u/bin:/usr/bin"}, {}},
      {"identity and terminal stay",
       {"HOME=/home/u", "USER=u", "LOGNAME=u", "TERM=xterm-256color"},
       {"HOME=/home/u", "USER=u", "LOGNAME=u", "TERM=xterm-256color"}},
      {"locale names stay, locale paths go",
       {"LANG=C.UTF-8", "LC_ALL=de_DE.UTF-8", "LANGUAGE=de:en", "LC_CTYPE=/home/u/loc", "LC_TIME=%s", "LOCPATH=/x"},
       {"LANG=C.UTF-8", "LC_ALL=de_DE.UTF-8", "LANGUAGE=de:en"}},
      {"zone names and the zone database stay",
       {"TZ=Europe/Berlin"}, {"TZ=Europe/Berlin"}},
      {"zone database file", {"TZ=:/usr/share/zoneinfo/UTC"}, {"TZ=:/usr/share/zoneinfo/UTC"}},
      {"zone file of the caller's", {"TZ=/home/u/zone"}, {}},
      {"zone path that climbs out", {"TZ=:/usr/share/zoneinfo/../../../home/u/z"}, {}},
      {"zone relative climb", {"TZ=../../home/u/z"}, {}},
      {"first entry of a name decides", {"HOME=/root", "HOME=/home/u", "TZ=/x", "TZ=UTC"}, {"HOME=/root"}},
      {"entries without a name", {"=x", "NOEQUALS"}, {}},
      {"empty values stay", {"LANG="}, {"LANG="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected = c.kept;
    // The fixed PATH comes last in every case, even when nothing else is kept.
    expected.push_back("PATH=" + std::string(kRootPath));
    EXPECT_EQ(root_environment(c.given), expected);
  }
}

}  // namespace
}  // namespace shell
