#pragma once

// The shell's view of the embedded run time's objects. Nothing outside
// runtime/ sees the C API: callers hold Refs and use the operations below.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct _object;
typedef struct _object PyObject;

namespace runtime {

// Thrown when a C API call failed and left the run time's error indicator
// set. It never crosses a C API frame: callbacks catch it at their boundary.
struct Raised {};

// An owned reference. Move-only; dropping the old reference happens last,
// because dropping can run arbitrary Python code.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p);
  // Steals a new reference, throwing Raised when the call that produced it
  // failed (returned null).
  static Ref checked(PyObject* p);

  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref old(std::exchange(p_, std::exchange(other.p_, nullptr)));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref();

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Text from UTF-8 bytes; text from the file system's encoding (bytes that do
// not decode arrive as surrogate escapes, as the run time does for paths).
Ref text(std::string_view utf8);
Ref fs_text(const std::filesystem::path& path);
// A pathlib.Path for the given location.
Ref path_object(const std::filesystem::path& path);

Ref integer(long value);
Ref new_list();
void list_append(const Ref& list, const Ref& item);
Ref concat(const Ref& left, const Ref& right);

// sys.argv without the program path, as a new list.
Ref command_line_words();
Ref list_slice(const Ref& list, std::size_t from);
std::size_t list_size(const Ref& list);
Ref list_item(const Ref& list, std::size_t index);
// A new list: head followed by the items of tail.
Ref list_prepend(std::string_view head, const Ref& tail);

bool text_equals(const Ref& text_object, const char* ascii);
Ref repr(const Ref& object);
Ref str(const Ref& object);

Ref import_attr(const char* module, const char* name);
Ref attr(const Ref& object, const char* name);
Ref call(const Ref& fn);
Ref call(const Ref& fn, const Ref& arg);
Ref call_method(const Ref& object, const char* name);
Ref call_with_keyword(const Ref& fn, const char* keyword, const Ref& value);

bool truth(const Ref& object);
bool is_none(const Ref& object);
bool is_bool(const Ref& object);
bool is_int(const Ref& object);
// The integer's low 32 bits, two's complement; the OS takes what it keeps.
int int_status(const Ref& integer);

// Mapping access in the mapping's own order.
std::vector<std::pair<Ref, Ref>> mapping_items(const Ref& mapping);
// The value of key, or empty text when the key is missing.
Ref mapping_text_or_empty(const Ref& mapping, std::string_view key);

bool contains(const Ref& container, const Ref& key);

// The run time's own view of the process environment: os.environ, which
// judges presence by its rule (upper case on Windows) and sets through
// putenv. Where os is not loaded yet, on POSIX, the same rule is applied to
// posix.environ, from which os.environ is made when os is first imported,
// and the variable is set in the process itself: os costs a start more
// than the whole shell does. Errors are os.environ's own. Sets key to value
// where the environment has no variable of that name; value is looked at
// only then.
void environ_set_if_absent(const Ref& key, const Ref& value);

// Writes text and a line end to sys.stderr, or sys.stdout where there is no
// standard error; drops it where there is neither.
void write_error_line(const Ref& text_object);
// Writes text and a line end to sys.stdout, optionally flushing it; nothing
// where there is no standard output.
void write_output_line(const Ref& text_object, bool flush);

// A callable of the run time with one positional parameter. The function
// may throw Raised; it never returns a value to Python but None.
Ref make_callable(std::function<void(const Ref&)> fn);

// Adds dir ahead of every other entry of sys.path.
void prepend_search_path(const std::filesystem::path& dir);

// Raises OSError for errno and path as the run time would, then throws Raised.
[[noreturn]] void raise_os_error(int error_number, const std::filesystem::path& path);
// The same for a Windows error code (GetLastError), as the run time raises it
// there: OSError with winerror set and errno mapped from it.
[[noreturn]] void raise_windows_error(unsigned long code, const std::filesystem::path& path);
[[noreturn]] void raise_runtime_error(const std::string& message);
// Raises SystemExit with the message (file-system bytes) as its value: the
// process ends with status 1 and the message on standard error, no report.
[[noreturn]] void raise_exit_request(const std::string& message);
// Runs the run time's pending signal handlers; throws Raised when one raised
// (SIGINT gives KeyboardInterrupt).
void check_signals();

}  // namespace runtime
