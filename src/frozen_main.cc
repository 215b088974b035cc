// The process entry of the shell: the command table, the hand-offs to the
// code tree's entry points, and the turning of their results into the exit
// status.

#include <array>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string_view>

#include "build_config.h"
#include "commands.h"
#include "exit_status.h"
#include "placement/adoption.h"
#include "placement/locations.h"
#include "search_path.h"
#include "runtime/interpreter.h"
#include "root_environment.h"
#include "runtime/object.h"

namespace shell {
namespace {

using runtime::Ref;

// The environment file's entries go into the process environment where a
// variable of that name is absent; the mapping is returned as the file gave
// it.
Ref _load_env_into_environ() {
  Ref load_env = runtime::import_attr("connector.core.env_file", "load_env");
  Ref detect_platform = runtime::import_attr("connector.platform", "detect_platform");
  Ref platform = runtime::call(detect_platform);
  Ref env_path = runtime::call_method(platform, "env_path");
  Ref mapping = runtime::call(load_env, env_path);
  for (const auto& [key, value] : runtime::mapping_items(mapping)) {
    runtime::environ_set_if_absent(key, value);
  }
  return mapping;
}

Ref call_entry(const char* module, const char* function, const Ref& arg) {
  return runtime::call(runtime::import_attr(module, function), arg);
}

Ref _app(const Ref&) { return runtime::call(runtime::import_attr("connector.gui.app", "main")); }

Ref _run(const Ref&) {
  Ref env = _load_env_into_environ();
  Ref main = runtime::import_attr("connector.__main__", "main");
  // The options come from the file alone, whatever the environment holds.
  Ref options = runtime::new_list();
  runtime::list_append(options, runtime::text("--listen"));
  runtime::list_append(options, runtime::mapping_text_or_empty(env, "CONNECTOR_LISTEN"));
  runtime::list_append(options, runtime::text("--profile"));
  runtime::list_append(options, runtime::mapping_text_or_empty(env, "CONNECTOR_PROFILE"));
  Ref chrome_log = runtime::mapping_text_or_empty(env, "CONNECTOR_CHROME_LOG");
  if (runtime::truth(chrome_log)) {
    runtime::list_append(options, runtime::text("--chrome-log"));
    runtime::list_append(options, chrome_log);
  }
  return runtime::call(main, options);
}

Ref _enroll(const Ref& rest) { return call_entry("connector.core.enroll", "main", rest); }

Ref _update(const Ref&) {
  _load_env_into_environ();
  Ref controller = runtime::call(runtime::import_attr("connector.gui.controller", "build_default_controller"));
  Ref progress = runtime::make_callable([](const Ref& message) { runtime::write_output_line(message, true); });
  Ref result = runtime::call_with_keyword(runtime::attr(controller, "run_update"), "progress", progress);
  bool ok = runtime::is_none(result) || runtime::truth(runtime::attr(result, "ok"));
  return runtime::integer(ok ? kExitSuccess : kExitFailure);
}

Ref _update_apply(const Ref& rest) {
  return call_entry("connector.core.updater", "main", runtime::list_prepend("apply", rest));
}

Ref _status(const Ref&) {
  Ref env = _load_env_into_environ();
  Ref listen = runtime::mapping_text_or_empty(env, "CONNECTOR_LISTEN");
  Ref probed = call_entry("connector.gui.controller", "_probe_cdp", listen);
  bool connected = !runtime::is_none(probed) && runtime::truth(probed);
  // Not flushed here: the line reaches standard output at shut-down at the
  // latest, as any buffered output does.
  runtime::write_output_line(runtime::text(connected ? "connected" : "not connected"), false);
  return runtime::integer(connected ? kExitSuccess : kExitFailure);
}

Ref _tunnel_daemon(const Ref& rest) { return call_entry("connector.platform.mac_tunnel", "main", rest); }

Ref _native_helper(const Ref&) {
  return call_entry("connector.platform.mac_install", "native_helper",
                    runtime::path_object(placement::_bootstrap_dir()));
}

Ref _postinstall(const Ref&) {
  return call_entry("connector.platform.mac_install", "postinstall",
                    runtime::path_object(placement::_bootstrap_dir()));
}

using HandOff = Ref (*)(const Ref& rest);

struct Command {
  const char* word;
  Tree tree;
  HandOff hand_off;
};

#define CONNECTOR_COMMAND_ROW(word, tree, hand_off) Command{word, Tree::tree, hand_off},
constexpr Command COMMANDS[] = {CONNECTOR_COMMANDS(CONNECTOR_COMMAND_ROW)};
#undef CONNECTOR_COMMAND_ROW

// argv: a list of text, or null for the process's command line without the
// program path. Returns what the hand-off returned, or 2 for a word that is
// not in the table.
Ref main(const Ref* argv) {
  Ref words = argv ? runtime::list_slice(*argv, 0) : runtime::command_line_words();
  Ref cmd = runtime::list_size(words) > 0 ? runtime::list_item(words, 0) : runtime::text("app");
  const Command* found = nullptr;
  for (const Command& row : COMMANDS) {
    if (runtime::text_equals(cmd, row.word)) {
      found = &row;
      break;
    }
  }
  if (!found) {
    runtime::write_error_line(runtime::concat(runtime::text("unknown command: "), runtime::repr(cmd)));
    return runtime::integer(kExitUsage);
  }
  _prepare_path(found->tree);
  return found->hand_off(runtime::list_slice(words, 1));
}

// Integers go to the OS as they are, nothing is 0, a truth value is 1 or 0;
// anything else is written out as text and gives 1.
int exit_status(const Ref& result) {
  if (runtime::is_none(result)) return kExitSuccess;
  if (runtime::is_bool(result)) return runtime::truth(result) ? kExitFailure : kExitSuccess;
  if (runtime::is_int(result)) {
    int status = runtime::int_status(result);
#if !defined(_WIN32)
    // The parent sees the low eight bits only: 256 would read as success.
    if ((status & 0xff) == 0 && runtime::truth(result)) return kExitFailure;
#endif
    return status;
  }
  runtime::write_error_line(runtime::str(result));
  return kExitFailure;
}

struct RunOutcome {
  int status = kExitFailure;
  bool interrupted = false;
};

// Settles a result into the exit status. An exit request raised while doing
// so (by its text form, say) is settled in turn, but only when none was
// before: as the stock interpreter settles one exit request and no chain of
// them. Any other error is the run time's to report.
void settle(RunOutcome& outcome, const Ref& result, bool exit_request_settled) {
  try {
    outcome.status = exit_status(result);
    return;
  } catch (const runtime::Raised&) {
    runtime::PendingError error = runtime::PendingError::fetch();
    if (error.is_exit_request() && !exit_request_settled) {
      settle(outcome, error.exit_value(), true);
      return;
    }
    if (!error.is_exit_request()) {
      outcome.interrupted = error.is_interrupt();
      error.report();
    }
    outcome.status = kExitFailure;
  }
}

// Runs main and settles its result. An exit request from the tree is no
// error: its value is settled like a result. Every other error is reported
// by the run time.
RunOutcome run_main() {
  RunOutcome outcome;
  try {
    Ref result;
    bool from_exit_request = false;
    try {
      result = main(nullptr);
    } catch (const runtime::Raised&) {
      runtime::PendingError error = runtime::PendingError::fetch();
      if (!error.is_exit_request()) {
        outcome.interrupted = error.is_interrupt();
        error.report();
        return outcome;
      }
      result = error.exit_value();
      from_exit_request = true;
    }
    settle(outcome, result, from_exit_request);
  } catch (const std::exception& e) {
    // Last resort: anything unexpected becomes the run time's report.
    try {
      runtime::raise_runtime_error(e.what());
    } catch (const runtime::Raised&) {
      runtime::PendingError::fetch().report();
    }
    outcome.status = kExitFailure;
  }
  return outcome;
}

}  // namespace
}  // namespace shell

namespace shell {
namespace {

#if !defined(_WIN32)
bool is_root_command(int argc, char** argv) {
  // The words are ASCII, so comparing bytes is comparing decoded words.
  return argc > 1 && tree_of(argv[1]) == Tree::kBootstrapOnly;
}
#endif

template <typename Char>
int process_entry(int argc, Char** argv) {
#if !defined(_WIN32)
  // Before anything can read it: the run time copies the environment at
  // start, and the libraries it loads read it at their own start.
  if (is_root_command(argc, argv)) reset_root_environment();
#endif
  // The run time is found from the executable's own place, never from the
  // environment.
  const std::filesystem::path executable = runtime::own_executable();
  if (executable.empty()) {
    std::fputs("tollvane-connector: cannot find its own executable, and with it its run time\n", stderr);
    return kExitFailure;
  }
  const runtime::BuildFacts facts{CONNECTOR_LINUX_PREFIX, CONNECTOR_CONFIG_DIR, CONNECTOR_STATE_DIR,
                                  placement::kTreeName,   placement::kStagingName, placement::kLockName,
                                  placement::kLockTimeout.count()};
  runtime::Interpreter interpreter(argc, argv, runtime::layout_beside(executable), facts);
  RunOutcome outcome = run_main();
  // As the stock interpreter: output that cannot be flushed at shut-down is
  // a failure, not a success.
  if (interpreter.finish() < 0) outcome.status = kExitFlushFailed;
  if (outcome.interrupted) {
#if defined(_WIN32)
    return static_cast<int>(0xC000013AL);  // STATUS_CONTROL_C_EXIT, as the stock interpreter ends
#else
    // End as interrupted, so that the parent sees the signal.
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
#endif
  }
  return outcome.status;
}

}  // namespace
}  // namespace shell

#if defined(_WIN32)
// The wide-character entry point: words reach the run time as the system
// holds them, whatever the ANSI code page.
int wmain(int argc, wchar_t** argv) { return shell::process_entry(argc, argv); }
#else
int main(int argc, char** argv) { return shell::process_entry(argc, argv); }
#endif
