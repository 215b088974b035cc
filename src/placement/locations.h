#pragma once

// Where the two copies of the code tree live. The rules are pure functions
// of an OS tag and a few lookups, so every system's table can be tested on
// any system.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "placement/status.h"

namespace placement {

enum class OsTag { kWindows, kMac, kLinux };

std::string_view os_tag_name(OsTag os);

struct LocationInputs {
  OsTag os = OsTag::kLinux;
  // A variable of the process environment; nullopt when it is not set.
  std::function<std::optional<std::string>(std::string_view)> env;
  // The current user's home directory in the system's user database.
  std::function<std::optional<std::string>()> user_database_home;
  // The shell's executable, as the run time reports it.
  std::string executable;
  // The fixed Linux install prefix.
  std::string linux_prefix;
};

// Locations are UTF-8 text on Windows and the system's bytes elsewhere;
// these turn them into paths and back.
std::filesystem::path path_from_text(const std::string& text);
std::string text_from_path(const std::filesystem::path& path);

// Paths are composed with the separator of the OS tag: "\" for windows.
std::string join(OsTag os, std::string base, std::initializer_list<std::string_view> parts);

// The home directory as the run time's os.path.expanduser("~") finds it;
// nullopt when it cannot be determined.
std::optional<std::string> home_dir(const LocationInputs& in);
Result<std::string> loose_parent(const LocationInputs& in);
std::string bootstrap_dir(const LocationInputs& in);

// Both places of the code tree, computed once from the same inputs; the
// loose parent is a failure when the home directory cannot be determined.
struct Places {
  std::filesystem::path bootstrap;
  Result<std::filesystem::path> loose_parent;
};
Places places_of(const LocationInputs& in);

// This process's own inputs, read afresh at every call.
LocationInputs live_inputs();

OsTag _os();
Result<std::filesystem::path> _loose_parent();
std::filesystem::path _bootstrap_dir();

}  // namespace placement
