#include "placement/search_path.h"

#include "placement/choice.h"
#include "runtime/object.h"

namespace placement {
namespace {

[[noreturn]] void raise(const Status& s) {
  if (s.error_number() != 0) runtime::raise_os_error(s.error_number(), s.path());
  runtime::raise_runtime_error(s.to_string());
}

}  // namespace

void _prepare_path(std::string_view cmd, std::span<const std::string_view> root_commands) {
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
  auto choice = choose_first_entry(cmd, root_commands, interrupted);
  if (choice.status.is_interrupted() || interrupt_pending) throw runtime::Raised{};
  if (choice.status.is_refused()) runtime::raise_exit_request(choice.status.to_string());
  if (!choice.is_ok()) raise(choice.status);
  if (choice.value) runtime::prepend_search_path(*choice.value);
}

}  // namespace placement
