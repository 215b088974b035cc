#include "placement/search_path.h"

#include <algorithm>

#include "placement/adoption.h"
#include "placement/fs.h"
#include "placement/locations.h"
#include "runtime/object.h"

namespace placement {
namespace {

[[noreturn]] void raise(const Status& s) {
  if (s.error_number() != 0) runtime::raise_os_error(s.error_number(), s.path());
  runtime::raise_runtime_error(s.to_string());
}

}  // namespace

void _prepare_path(std::string_view cmd, std::span<const std::string_view> root_commands) {
  if (std::find(root_commands.begin(), root_commands.end(), cmd) != root_commands.end()) {
    std::filesystem::path bootstrap = _bootstrap_dir();
    auto has_version = entry_exists(bootstrap / "VERSION");
    if (!has_version.is_ok()) raise(has_version.status);
    if (has_version.value) runtime::prepend_search_path(bootstrap.parent_path());
    return;
  }

  // The run time's SIGINT handler only sets a flag; the adoption polls it.
  // The KeyboardInterrupt it raises stays pending and ends the process.
  bool interrupt_pending = false;
  Interrupted interrupted = [&interrupt_pending] {
    if (!interrupt_pending) {
      try {
        runtime::check_signals();
      } catch (const runtime::Raised&) {
        interrupt_pending = true;
      }
    }
    return interrupt_pending;
  };
  Status adopted = _sync_code_from_bootstrap(interrupted);
  if (adopted.is_interrupted() || interrupt_pending) throw runtime::Raised{};
  // Every other failure of the adoption is ignored: the loose parent goes
  // first all the same, and the next start tries again.

  auto loose = _loose_parent();
  if (!loose.is_ok()) raise(loose.status);
  runtime::prepend_search_path(loose.value);
}

}  // namespace placement
