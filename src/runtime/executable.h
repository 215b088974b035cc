#pragma once

#include <filesystem>

namespace runtime {

// The shell's own executable as the operating system knows it (links
// resolved where the system resolves them); never from argv[0] or PATH.
// Empty when the system cannot tell.
std::filesystem::path own_executable();

}  // namespace runtime
