#pragma once

// What a root command keeps of the environment it was started with. A root
// command runs with rights its starter may not have, so no variable that a
// library consults at load time (OPENSSL_CONF, GCONV_PATH, TCL_LIBRARY and
// the ones nobody has listed yet) may reach it: the environment is reduced
// to an allowlist, as sudo's env_reset does.

#include <string>
#include <string_view>
#include <vector>

namespace shell {

// PATH as root commands see it, whatever the caller's was.
inline constexpr std::string_view kRootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The entries ("NAME=value") of `environment` that a root command keeps, the
// first of each name only, in their order, followed by the fixed PATH.
std::vector<std::string> root_environment(const std::vector<std::string>& environment);

// Replaces the process environment by root_environment() of itself. POSIX
// only: it must run before the run time starts and reads the environment.
void reset_root_environment();

}  // namespace shell
