/*
 * Reads a tree's version text and decides whether one version text is newer than another. _version
 * takes the raw bytes of the file, has the caller's decoder turn them into text and trims it.
 * _is_newer has _parse cut both texts at the dots into numbers, then compares the two sequences
 * number by number through VersionNumber's ordering.
 */
#include "placement/version.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>

#include "runtime/chardb.h"

namespace placement {
namespace {

// Reads a whole regular file. Anything else (a directory, a named pipe that
// would block the start) cannot be read.
#if defined(_WIN32)
bool read_small_file(const std::filesystem::path& path, std::string& out) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileType(h) == FILE_TYPE_DISK;
  char buffer[4096];
  while (ok) {
    DWORD n = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) ok = false;
    else if (n == 0) break;
    else out.append(buffer, n);
  }
  CloseHandle(h);
  return ok;
}
#else
bool read_small_file(const std::filesystem::path& path, std::string& out) {
  // O_NONBLOCK lets the open of a named pipe return at once even with no writer; the fstat on the
  // same descriptor then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[4096];
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}
#endif

}  // namespace

std::strong_ordering VersionNumber::operator<=>(const VersionNumber& other) const {
  // Without leading zeros the longer number is the larger, so "10" beats "9" here; for equal
  // lengths the text order is the numeric order.
  if (auto c = digits.size() <=> other.digits.size(); c != 0) return c;
  int c = digits.compare(other.digits);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::u32string strip(std::u32string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && runtime::is_space(text[begin])) ++begin;
  while (end > begin && runtime::is_space(text[end - 1])) --end;
  return std::u32string(text.substr(begin, end - begin));
}

Result<std::u32string> _version(const std::filesystem::path& tree, const TextDecoder& decode) {
  std::filesystem::path file = tree / "VERSION";
  std::string bytes;
  // Bytes read before a failure are dropped with it. The status stays ok and the text empty, which
  // _parse reads as the single number 0.
  if (!read_small_file(file, bytes)) return {Status::ok(), {}};
  if (!decode) return {Status::failure("decode", file, "no decoder given"), {}};
  Decoded decoded = decode(bytes);
  if (!decoded.text) return {Status::failure("decode", file, decoded.error), {}};
  return {Status::ok(), strip(*decoded.text)};
}

VersionSequence _parse(std::u32string_view text) {
  std::u32string trimmed = strip(text);
  VersionSequence out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = trimmed.find(U'.', start);
    std::size_t end = dot == std::u32string::npos ? trimmed.size() : dot;
    std::string digits;
    for (std::size_t i = start; i < end; ++i) {
      int d = runtime::decimal_value(trimmed[i]);
      // The first character that is no digit ends the number: "0-beta" gives 0, and "v2" gives no
      // digits.
      if (d < 0) break;
      // Leading zeros are skipped, so "007" becomes "7"; "000" leaves nothing and is stored as "0"
      // below.
      if (digits.empty() && d == 0) continue;
      digits.push_back(static_cast<char>('0' + d));
    }
    out.push_back({digits.empty() ? std::string("0") : std::move(digits)});
    if (dot == std::u32string::npos) break;
    start = dot + 1;
  }
  return out;
}

bool _is_newer(std::u32string_view candidate, std::u32string_view installed) {
  VersionSequence a = _parse(candidate);
  VersionSequence b = _parse(installed);
  // The installed version comes first, so this asks whether it sorts before the candidate. A
  // sequence that is a prefix of another sorts first: "1.2.0" is newer than "1.2", and equal ones
  // give false.
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace placement
