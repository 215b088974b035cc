#include "root_environment.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#if !defined(_WIN32)
extern char** environ;
#endif

namespace shell {
namespace {

bool has_component(std::string_view path, std::string_view component) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == component) return true;
    start = end + 1;
  }
  return false;
}

// As sudo judges TZ: a zone name, or a file under the system's zone database;
// never a path of the caller's choosing.
bool safe_tz(std::string_view value) {
  if (!value.empty() && value.front() == ':') value.remove_prefix(1);
  if (value.empty() || value.size() > 255) return false;
  if (std::any_of(value.begin(), value.end(), [](char c) { return c <= ' ' || c == 0x7f; })) return false;
  if (value.front() == '/' && !value.starts_with("/usr/share/zoneinfo/")) return false;
  return !has_component(value, "..");
}

// Locale and terminal names; one with a path in it (or a format directive)
// could make a library load a file of the caller's choosing.
bool safe_name(std::string_view value) { return value.find_first_of("/%") == std::string_view::npos; }

bool kept(std::string_view name, std::string_view value) {
  constexpr std::array<std::string_view, 3> kAsIs = {"HOME", "USER", "LOGNAME"};
  constexpr std::array<std::string_view, 3> kNames = {"TERM", "LANG", "LANGUAGE"};
  if (std::find(kAsIs.begin(), kAsIs.end(), name) != kAsIs.end()) return true;
  if (name == "TZ") return safe_tz(value);
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end() || name.starts_with("LC_")) {
    return safe_name(value);
  }
  return false;
}

}  // namespace

std::vector<std::string> root_environment(const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  std::vector<std::string_view> seen;
  for (const std::string& entry : environment) {
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(entry.data(), eq);
    // getenv answers with the first entry of a name; so does this.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    if (kept(name, std::string_view(entry).substr(eq + 1))) out.push_back(entry);
  }
  out.push_back("PATH=" + std::string(kRootPath));
  return out;
}

#if !defined(_WIN32)
void reset_root_environment() {
  std::vector<std::string> current;
  for (char** entry = environ; entry && *entry; ++entry) current.emplace_back(*entry);
  const std::vector<std::string> keep = root_environment(current);
  for (const std::string& entry : current) {
    std::size_t eq = entry.find('=');
    // unsetenv removes every entry of a name, duplicates included.
    unsetenv(entry.substr(0, eq == std::string::npos ? entry.size() : eq).c_str());
  }
  for (const std::string& entry : keep) {
    std::size_t eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
  }
}
#endif

}  // namespace shell
