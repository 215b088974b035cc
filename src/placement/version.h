#pragma once

#include <compare>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "placement/status.h"
#include "runtime/chardb.h"

namespace placement {

// A version number as its decimal digits without leading zeros ("0" for
// zero), so that runs of any length compare exactly.
struct VersionNumber {
  std::string digits;
  std::strong_ordering operator<=>(const VersionNumber& other) const;
  bool operator==(const VersionNumber& other) const = default;
};
using VersionSequence = std::vector<VersionNumber>;

// Text trimmed of white space at both ends, as str.strip() trims it.
std::u32string strip(std::u32string_view text);

// What a decoder gives: the text, or why there is none.
using Decoded = runtime::DecodeResult;
// Decodes a file's bytes as the run time reads text files: its default
// encoding, strictly, with universal newlines. Injected, so that placement
// needs no interpreter; the shell passes the run time's own.
using TextDecoder = std::function<Decoded(std::string_view bytes)>;

// The version text of a code tree: its "VERSION" file, decoded and trimmed.
// Empty when the file cannot be opened or read; a failure when its content
// does not decode.
Result<std::u32string> _version(const std::filesystem::path& tree, const TextDecoder& decode);

VersionSequence _parse(std::u32string_view text);
bool _is_newer(std::u32string_view candidate, std::u32string_view installed);

}  // namespace placement
