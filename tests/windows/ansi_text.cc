// Text decoding for the Windows tests. The shell decodes "VERSION" with the
// run time's own codec for the ANSI code page; no Windows interpreter runs
// here, so the tests decode with the system's converter for that code page.

#include <windows.h>

#include "support.h"

namespace wintest {

placement::Decoded ansi_text(std::string_view bytes) {
  placement::Decoded result;
  std::wstring wide;
  if (!bytes.empty()) {
    int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) {
      result.error = "cannot decode in the ANSI code page";
      return result;
    }
    wide.resize(static_cast<std::size_t>(n));
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  }
  std::u32string out;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
    } else if (c == U'\r') {
      if (i + 1 < wide.size() && wide[i + 1] == L'\n') ++i;
      c = U'\n';
    }
    out.push_back(c);
  }
  result.text = std::move(out);
  return result;
}

}  // namespace wintest
