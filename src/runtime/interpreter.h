#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/executable.h"
#include "runtime/object.h"

namespace runtime {

// Where the run time's own library and the carried packages live.
struct Layout {
  std::filesystem::path executable;
  std::filesystem::path home;
  std::filesystem::path stdlib;
  std::filesystem::path dynload;
  std::filesystem::path carried;
};

// What was fixed when the shell was built, offered to the code tree as the
// built-in module `_tollvane_build`: a built-in cannot be shadowed by a file
// or the environment, and costs no look-up on disk. The tree's updater must
// agree with the adoption on the names and the lock, so it reads them here.
struct BuildFacts {
  std::string linux_prefix;  // LINUX_PREFIX
  std::string config_dir;    // CONFIG_DIR: where the environment file is; empty for the installation
  std::string state_dir;     // STATE_DIR: where enrolment keeps its records; empty for the installation
  std::string tree_name;     // TREE_NAME: the per-user tree, in the loose parent
  std::string staging_name;  // STAGING_NAME: the adoption's staging directory beside it
  std::string lock_name;     // LOCK_NAME: the lock file beside both
  long lock_timeout_seconds = 0;       // LOCK_TIMEOUT_SECONDS: how long a holder of the lock is waited for
};

// The installation's layout around the executable at `executable` (its real
// path): on Windows beside it, elsewhere in the lib directory next to its bin.
Layout layout_beside(const std::filesystem::path& executable);

// Owns the interpreter's lifetime. Starting it isolated from the environment
// and the working directory, with the process's command line as sys.argv
// and the locale set up as the stock interpreter sets it up.
class Interpreter {
 public:
  // On a failure to start, reports it and ends the process with the run
  // time's own status, as the stock interpreter does.
  Interpreter(int argc, char** argv, const Layout& layout, const BuildFacts& facts);
  Interpreter(int argc, wchar_t** argv, const Layout& layout, const BuildFacts& facts);
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;
  ~Interpreter();

  // Ordinary shut-down: joins the tree's non-daemon threads, runs exit
  // handlers, flushes standard streams. Returns Py_FinalizeEx's result.
  int finish();

 private:
  bool running_ = true;
};

// The run time's error indicator, fetched once into a value.
class PendingError {
 public:
  static PendingError fetch();

  bool is_exit_request() const;
  bool is_interrupt() const;
  // SystemExit's code attribute.
  Ref exit_value() const;
  // Hands the error back to the run time, which reports it with its chain
  // of calls on standard error (through sys.excepthook).
  void report();
  // str() of the error's value; `fallback` when there is none or it fails.
  std::string text(const std::string& fallback) const;

 private:
  Ref type_, value_, traceback_;
};

}  // namespace runtime
