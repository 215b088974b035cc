/*
 * Chooses the directory to put first on sys.path and turns a failed choice into a Python
 * exception. The options passed to the choice carry a poll for signals, whose result is remembered
 * in a local flag.
 */
#include "search_path.h"

#include <chrono>

#include "build_config.h"
#include "placement/choice.h"
#include "runtime/chardb.h"
#include "runtime/object.h"

namespace shell {
namespace {

[[noreturn]] void raise(const placement::Status& s) {
  if (s.is_refused()) runtime::raise_exit_request(s.to_string());
  // The error space decides first, because the same number differs by system: 5 is access denied
  // in Windows but EIO as an errno.
  if (s.error_number() != 0 && s.error_space() == placement::ErrorSpace::kWin32) {
    runtime::raise_windows_error(static_cast<unsigned long>(s.error_number()), s.path());
  }
  if (s.error_number() != 0) runtime::raise_os_error(s.error_number(), s.path());
  runtime::raise_runtime_error(s.to_string());
}

}  // namespace

void _prepare_path(placement::Tree tree) {
  // The run time's SIGINT handler only sets a flag; the adoption polls it.
  // The KeyboardInterrupt it raises stays pending and ends the process.
  bool interrupt_pending = false;
  placement::AdoptionOptions options;
  options.lock_timeout = std::chrono::seconds(CONNECTOR_LOCK_TIMEOUT_SECONDS);
  options.decode = runtime::decode_default_text;
  options.interrupted = [&interrupt_pending] {
    if (!interrupt_pending) {
      try {
        runtime::check_signals();
      } catch (const runtime::Raised&) {
        interrupt_pending = true;
      }
    }
    return interrupt_pending;
  };
  auto choice = placement::choose_first_entry(tree, placement::places_of(placement::live_inputs()), options);
  // Tested before other failures, as raise() would replace the pending KeyboardInterrupt with an
  // error of its own.
  if (choice.status().is_interrupted() || interrupt_pending) throw runtime::Raised{};
  if (!choice.is_ok()) raise(choice.status());
  if (choice.value()) runtime::prepend_search_path(*choice.value());
}

}  // namespace shell
