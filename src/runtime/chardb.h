#pragma once

// The run time's character database and text decoding, for code that must
// read text exactly as the run time reads it without seeing its C API.

#include <optional>
#include <string>
#include <string_view>

namespace runtime {

// White space as str.strip() sees it. From tables generated from the
// embedded interpreter's database, so they need no running interpreter.
bool is_space(char32_t c);
// The decimal value of a decimal digit of any script (str.isdecimal), or -1.
int decimal_value(char32_t c);

struct DecodeResult {
  std::optional<std::u32string> text;  // empty on failure
  std::string error;                   // why, on failure
};

// Decodes bytes in the locale's encoding (the ANSI code page on Windows),
// whatever UTF-8 mode says, strictly, with universal newlines. Needs a
// running interpreter.
DecodeResult decode_default_text(std::string_view bytes);

}  // namespace runtime
