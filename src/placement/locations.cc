/*
 * Works out two directories, the per-user loose parent and the bootstrap directory, by string
 * rules that depend on an OS tag and a LocationInputs value, not on the machine. live_inputs fills
 * that value from the running process, home_dir feeds loose_parent, and places_of turns both
 * results into paths. Text is converted by path_from_text as the last step. A home that cannot be
 * found fails the loose parent alone, since bootstrap_dir needs no home.
 */
#include "placement/locations.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>

#include "build_config.h"
#include "placement/fs.h"
#include "runtime/executable.h"

namespace placement {
namespace {

char separator(OsTag os) { return os == OsTag::kWindows ? '\\' : '/'; }

bool is_separator(OsTag os, char c) { return c == '/' || (os == OsTag::kWindows && c == '\\'); }

// The directory part of a path, as os.path.dirname gives it.
std::string dirname(OsTag os, const std::string& path) {
  // For C:\T\x.exe the scan stops at 5, just past the last separator, and the trim leaves C:\T.
  // For /x it stops at 1 and the root is kept; with no separator at all the result is empty.
  std::size_t end = path.size();
  while (end > 0 && !is_separator(os, path[end - 1])) --end;
  std::size_t keep = end;
  // Trailing separators go, unless the directory is the root itself.
  while (keep > 1 && is_separator(os, path[keep - 1])) --keep;
  return path.substr(0, keep);
}

std::string rstrip_separators(OsTag os, std::string path) {
  while (!path.empty() && is_separator(os, path.back())) path.pop_back();
  return path;
}

#if defined(_WIN32)

std::optional<std::string> utf8(std::wstring_view wide) {
  // The conversion call fails on a zero length, so empty text is answered here or it would count
  // as a failure.
  if (wide.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Variables as the process has them now (names match without regard to case).
std::optional<std::string> windows_env(std::string_view name) {
  std::wstring wname = wide(name);
  // A zero return is told apart by the last error, so an error left by an earlier call must be
  // cleared first.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // n counts the terminator and got does not: for D: they are 3 and 2. If the value grew between
  // the calls, got is not below n and the result is empty.
  value.resize(got < n ? got : 0);
  return utf8(value);
}

#else

std::optional<std::string> posix_user_database_home() {
  auto entry = user_entry(getuid());
  return entry ? entry->home : std::nullopt;
}

#endif

}  // namespace

#if defined(_WIN32)
// Goes through UTF-16, because Windows would read a path built from narrow text in the active code
// page.
std::filesystem::path path_from_text(const std::string& text) { return std::filesystem::path(wide(text)); }
std::string text_from_path(const std::filesystem::path& path) { return utf8(path.native()).value_or(std::string()); }
#else
std::filesystem::path path_from_text(const std::string& text) { return std::filesystem::path(text); }
std::string text_from_path(const std::filesystem::path& path) { return path.native(); }
#endif

std::string_view os_tag_name(OsTag os) {
  switch (os) {
    case OsTag::kWindows: return "windows";
    case OsTag::kMac: return "mac";
    case OsTag::kLinux: return "linux";
  }
  return "linux";
}

std::string join(OsTag os, std::string base, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    // A base that already ends in a separator gets no second one, so the home / gives /.local and
    // not //.local. An empty base gets none either, which leaves the result relative.
    if (!base.empty() && !is_separator(os, base.back())) base.push_back(separator(os));
    base.append(part);
  }
  return base;
}

std::optional<std::string> home_dir(const LocationInputs& in) {
  if (in.os == OsTag::kWindows) {
    if (auto profile = in.env("USERPROFILE")) return *profile;
    auto homepath = in.env("HOMEPATH");
    if (!homepath) return std::nullopt;
    std::string drive = in.env("HOMEDRIVE").value_or("");
    // ntpath.join: a HOMEPATH that starts with a separator hangs off the drive.
    if (drive.empty()) return *homepath;
    if (!homepath->empty() && is_separator(in.os, homepath->front())) return drive + *homepath;
    return join(in.os, drive, {*homepath});
  }
  std::optional<std::string> home = in.env("HOME");
  // Asked only when HOME is unset. A HOME that is set but empty skips the user database and ends
  // as / below.
  if (!home) home = in.user_database_home ? in.user_database_home() : std::nullopt;
  if (!home) return std::nullopt;
  std::string trimmed = rstrip_separators(in.os, *home);
  return trimmed.empty() ? std::string("/") : trimmed;
}

Result<std::string> loose_parent(const LocationInputs& in) {
  if (in.os == OsTag::kWindows) {
    auto base = in.env("LOCALAPPDATA");
    // An empty LOCALAPPDATA counts as unset, whereas home_dir takes an empty USERPROFILE as it is.
    if (!base || base->empty()) base = home_dir(in);
    if (!base) return {Status::failure("home directory", {}, "Could not determine home directory."), {}};
    return {Status::ok(), join(in.os, *base, {"Tollvane", "Connector"})};
  }
  auto home = home_dir(in);
  if (!home) return {Status::failure("home directory", {}, "Could not determine home directory."), {}};
  if (in.os == OsTag::kMac) {
    return {Status::ok(), join(in.os, *home, {"Library", "Application Support", "Tollvane", "Connector"})};
  }
  return {Status::ok(), join(in.os, *home, {".local", "share", "tollvane-connector"})};
}

std::string bootstrap_dir(const LocationInputs& in) {
  switch (in.os) {
    case OsTag::kWindows: return join(in.os, dirname(in.os, in.executable), {"connector"});
    // Two levels up from the executable: /A/B/C/x gives /A/B/C, then /A/B, then
    // /A/B/Resources/connector. At the root dirname keeps /, so /x gives /Resources/connector.
    case OsTag::kMac: return join(in.os, dirname(in.os, dirname(in.os, in.executable)), {"Resources", "connector"});
    case OsTag::kLinux: break;
  }
  return join(in.os, in.linux_prefix, {"connector"});
}

OsTag _os() {
#if defined(_WIN32)
  return OsTag::kWindows;
#elif defined(__APPLE__)
  return OsTag::kMac;
#else
  return OsTag::kLinux;
#endif
}

LocationInputs live_inputs() {
  LocationInputs in;
  in.os = _os();
#if defined(_WIN32)
  in.env = windows_env;
  in.user_database_home = [] { return std::optional<std::string>(); };
#else
  in.env = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  in.user_database_home = posix_user_database_home;
#endif
  in.executable = text_from_path(runtime::own_executable());
  in.linux_prefix = CONNECTOR_LINUX_PREFIX;
  return in;
}

Places places_of(const LocationInputs& in) {
  auto loose = loose_parent(in);
  // The status travels with the path and must be checked before the path is used; bootstrap is
  // filled in even when the loose parent failed.
  return {path_from_text(bootstrap_dir(in)), {loose.status(), path_from_text(loose.value())}};
}

Result<std::filesystem::path> _loose_parent() { return places_of(live_inputs()).loose_parent; }

std::filesystem::path _bootstrap_dir() { return path_from_text(bootstrap_dir(live_inputs())); }

}  // namespace placement
