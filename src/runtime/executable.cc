/*
 * Asks the operating system for the running program's path, with one branch per platform, and
 * answers a failed query with an empty path.
 */
#include <string>
#include <system_error>

#include "runtime/executable.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace runtime {

std::filesystem::path own_executable() {
  std::error_code ec;
#if defined(_WIN32)
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A count equal to the buffer's size means a cut path; the size then doubles, 260 to 520 and
    // on.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
#elif defined(__linux__)
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path;
#elif defined(__APPLE__)
  uint32_t size = 0;
  // With no room given, this call fails but stores the size needed, terminator included.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  auto path = std::filesystem::canonical(buffer, ec);
  if (ec) return {};
  return path;
#else
  return {};
#endif
}

}  // namespace runtime
