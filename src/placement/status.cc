/*
 * Turns a Status into one line of text. The kind decides first: success and interruption give
 * fixed words, a refusal its detail alone, and an error its operation, path if any, and reason. A
 * non-zero code is looked up by its error space, and otherwise the stored detail is the reason.
 */
#include "placement/status.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace placement {

std::string Status::to_string() const {
  if (is_ok()) return "ok";
  if (is_interrupted()) return "interrupted";
  if (is_refused()) return detail_;
  std::string out = op_;
  if (!path_.empty()) {
    // Appended piece by piece: " " + text, inlined at -O3, trips GCC 12's -Wrestrict.
    out += ' ';
    out += path_.string();
  }
  out += ": ";
  out += error_number_ != 0 ? system_message(space_, error_number_) : detail_;
  return out;
}

std::string Status::system_message(ErrorSpace space, int error_number) {
  if (space == ErrorSpace::kErrno) return std::strerror(error_number);
#if defined(_WIN32)
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(error_number), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  // A zero length means the system has no text, so the number stands in.
  std::string out = n ? std::string(text, n) : "error " + std::to_string(error_number);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out;
#else
  return "Windows error " + std::to_string(error_number);
#endif
}

}  // namespace placement
