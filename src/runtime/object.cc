/*
 * Wraps the Python C API so that a failed call becomes a thrown Raised while the Python exception
 * itself waits in the error indicator. New references pass through Ref::checked and negative
 * status codes through check; borrowed pointers get a count of their own before a Ref keeps them.
 * The helpers for text, lists, calls, mappings, the environment and output build on these. In the
 * other direction, make_callable wraps a C++ function for Python, and invoke_callback turns its
 * exceptions back into the null return the interpreter expects. All of it needs an initialised
 * interpreter and the GIL.
 */
#include "runtime/object.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace runtime {
namespace {

// For calls that answer with a status: -1 throws, while 0 and 1 pass, so yes-or-no results can be
// tested afterwards.
void check(int rc) {
  if (rc < 0) throw Raised{};
}

// sys.stdout or sys.stderr when the process has it: missing or None means
// there is no such stream.
Ref standard_stream(const char* name) {
  PyObject* stream = PySys_GetObject(name);  // borrowed
  if (!stream || stream == Py_None) return {};
  // Writing can run Python code that rebinds sys.stdout, so the stream is kept alive by a
  // reference of its own.
  return Ref::borrow(stream);
}

void write_line(const Ref& stream, const Ref& text_object) {
  check(PyFile_WriteObject(text_object.get(), stream.get(), Py_PRINT_RAW));
  check(PyFile_WriteString("\n", stream.get()));
}

}  // namespace

// Adds a count to balance the one the destructor drops; a null pointer gives an empty Ref.
Ref Ref::borrow(PyObject* p) {
  Py_XINCREF(p);
  return Ref(p);
}

Ref Ref::checked(PyObject* p) {
  if (!p) throw Raised{};
  return Ref(p);
}

Ref::~Ref() { Py_XDECREF(p_); }

Ref text(std::string_view utf8) {
  // Bytes that are not valid UTF-8 do not fail here: 0xFF, for example, becomes U+DCFF.
  return Ref::checked(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogateescape"));
}

Ref fs_text(const std::filesystem::path& path) {
  const auto& native = path.native();
#if defined(_WIN32)
  return Ref::checked(PyUnicode_FromWideChar(native.data(), static_cast<Py_ssize_t>(native.size())));
#else
  return Ref::checked(PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())));
#endif
}

Ref path_object(const std::filesystem::path& path) {
  return call(import_attr("pathlib", "Path"), fs_text(path));
}

Ref integer(long value) { return Ref::checked(PyLong_FromLong(value)); }

Ref new_list() { return Ref::checked(PyList_New(0)); }

void list_append(const Ref& list, const Ref& item) { check(PyList_Append(list.get(), item.get())); }

Ref concat(const Ref& left, const Ref& right) { return Ref::checked(PyUnicode_Concat(left.get(), right.get())); }

Ref command_line_words() {
  PyObject* argv = PySys_GetObject("argv");  // borrowed
  if (!argv || !PyList_Check(argv)) return Ref::checked(PyList_New(0));
  Py_ssize_t n = PyList_GET_SIZE(argv);
  // Skips the program path; an empty sys.argv gives the range 0 to 0 and so an empty list.
  return Ref::checked(PyList_GetSlice(argv, n > 0 ? 1 : 0, n));
}

Ref list_slice(const Ref& list, std::size_t from) {
  // The slice is clipped to the list's length, so a start past the end gives an empty list, not an
  // error.
  return Ref::checked(PyList_GetSlice(list.get(), static_cast<Py_ssize_t>(from), PY_SSIZE_T_MAX));
}

std::size_t list_size(const Ref& list) {
  Py_ssize_t n = PyList_Size(list.get());
  // Only the sign is handed to check, because a length of 2147483648 narrowed to int would look
  // negative.
  check(static_cast<int>(n < 0 ? -1 : 0));
  return static_cast<std::size_t>(n);
}

Ref list_item(const Ref& list, std::size_t index) {
  PyObject* item = PyList_GetItem(list.get(), static_cast<Py_ssize_t>(index));  // borrowed
  if (!item) throw Raised{};
  return Ref::borrow(item);
}

Ref list_prepend(std::string_view head, const Ref& tail) {
  Ref list = Ref::checked(PyList_New(0));
  check(PyList_Append(list.get(), text(head).get()));
  // In-place concatenation extends this new list and returns another reference to it; tail keeps
  // its contents.
  Ref extended = Ref::checked(PySequence_InPlaceConcat(list.get(), tail.get()));
  return extended;
}

bool text_equals(const Ref& text_object, const char* ascii) {
  // The type test comes first because the comparison requires a str; any other object is simply
  // unequal.
  return PyUnicode_Check(text_object.get()) && PyUnicode_CompareWithASCIIString(text_object.get(), ascii) == 0;
}

Ref repr(const Ref& object) { return Ref::checked(PyObject_Repr(object.get())); }
Ref str(const Ref& object) { return Ref::checked(PyObject_Str(object.get())); }

Ref import_attr(const char* module, const char* name) {
  Ref m = Ref::checked(PyImport_ImportModule(module));
  return Ref::checked(PyObject_GetAttrString(m.get(), name));
}

Ref attr(const Ref& object, const char* name) {
  return Ref::checked(PyObject_GetAttrString(object.get(), name));
}

Ref call(const Ref& fn) { return Ref::checked(PyObject_CallNoArgs(fn.get())); }

Ref call(const Ref& fn, const Ref& arg) { return Ref::checked(PyObject_CallOneArg(fn.get(), arg.get())); }

Ref call_method(const Ref& object, const char* name) { return call(attr(object, name)); }

Ref call_with_keyword(const Ref& fn, const char* keyword, const Ref& value) {
  // PyObject_Call insists on a tuple of positional arguments, even when there are none.
  Ref args = Ref::checked(PyTuple_New(0));
  Ref kwargs = Ref::checked(PyDict_New());
  check(PyDict_SetItemString(kwargs.get(), keyword, value.get()));
  return Ref::checked(PyObject_Call(fn.get(), args.get(), kwargs.get()));
}

bool truth(const Ref& object) {
  // This may run the object's own __bool__ or __len__, so it can fail as well as answer.
  int rc = PyObject_IsTrue(object.get());
  check(rc);
  return rc == 1;
}

bool is_none(const Ref& object) { return object.get() == Py_None; }
bool is_bool(const Ref& object) { return PyBool_Check(object.get()); }
// True and False pass too, since bool derives from int; a caller that tells them apart has to ask
// is_bool as well.
bool is_int(const Ref& object) { return PyLong_Check(object.get()); }

int int_status(const Ref& integer) {
  unsigned long long low = PyLong_AsUnsignedLongLongMask(integer.get());
  // The integer -1 also masks to all ones, so only the error indicator tells it from a failure. Of
  // a good value the low 32 bits remain: 4294967299 gives 3, and -1 stays -1.
  if (low == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw Raised{};
  return static_cast<int>(static_cast<unsigned int>(low & 0xffffffffULL));
}

std::vector<std::pair<Ref, Ref>> mapping_items(const Ref& mapping) {
  Ref items = Ref::checked(PyMapping_Items(mapping.get()));
  std::vector<std::pair<Ref, Ref>> out;
  Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);  // borrowed
    // A mapping written in Python may return anything from items(), and the unchecked tuple macros
    // below need exactly two elements.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
      PyErr_SetString(PyExc_TypeError, "mapping items must be pairs");
      throw Raised{};
    }
    // Each half gets its own reference, so the pairs outlive the temporary list.
    out.emplace_back(Ref::borrow(PyTuple_GET_ITEM(item, 0)), Ref::borrow(PyTuple_GET_ITEM(item, 1)));
  }
  return out;
}

Ref mapping_text_or_empty(const Ref& mapping, std::string_view key) {
  Ref k = text(key);
  // Presence is asked first so that a missing key raises no KeyError; a value that is found is
  // returned as it is, whatever its type.
  if (!contains(mapping, k)) return text("");
  return Ref::checked(PyObject_GetItem(mapping.get(), k.get()));
}

bool contains(const Ref& container, const Ref& key) {
  int rc = PySequence_Contains(container.get(), key.get());
  check(rc);
  return rc == 1;
}

namespace {

// os.environ when os is loaded; null when it is not (or cannot be skipped).
Ref loaded_os_environ() {
#if defined(_WIN32)
  return import_attr("os", "environ");
#else
  // Looks only among modules already imported, so asking does not itself load os.
  PyObject* os = PyDict_GetItemString(PyImport_GetModuleDict(), "os");  // borrowed
  if (!os) return Ref();
  return Ref::checked(PyObject_GetAttrString(os, "environ"));
#endif
}

#if !defined(_WIN32)
// As os.environ encodes names and values: text only, in the file system's
// encoding with surrogate escapes.
Ref environ_bytes(const Ref& text_object) {
  if (!PyUnicode_Check(text_object.get())) {
    PyErr_Format(PyExc_TypeError, "str expected, not %s", Py_TYPE(text_object.get())->tp_name);
    throw Raised{};
  }
  return Ref::checked(PyUnicode_EncodeFSDefault(text_object.get()));
}
#endif

}  // namespace

void environ_set_if_absent(const Ref& key, const Ref& value) {
  if (Ref env = loaded_os_environ()) {
    if (!contains(env, key)) check(PyObject_SetItem(env.get(), key.get(), value.get()));
    return;
  }
#if !defined(_WIN32)
  Ref name = environ_bytes(key);
  Ref posix_environ = import_attr("posix", "environ");
  // posix.environ is keyed by bytes, hence the look-up with the encoded name.
  int present = PyDict_Contains(posix_environ.get(), name.get());
  check(present);
  if (present == 1) return;
  // Encoded only once the name is known to be absent, so a value that is not text raises nothing
  // when the variable exists.
  Ref text = environ_bytes(value);
  std::string_view n(PyBytes_AS_STRING(name.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(name.get())));
  std::string_view v(PyBytes_AS_STRING(text.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(text.get())));
  // The checks, and their order, of os.putenv.
  if (n.find('\0') != std::string_view::npos || v.find('\0') != std::string_view::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    throw Raised{};
  }
  if (n.empty() || n.find('=') != std::string_view::npos) {
    PyErr_SetString(PyExc_ValueError, "illegal environment variable name");
    throw Raised{};
  }
  // The process environment changes first; if setenv fails, the dictionary is left as it was.
  // After success the entry below lets a later import of os see the variable.
  if (::setenv(PyBytes_AS_STRING(name.get()), PyBytes_AS_STRING(text.get()), 1) != 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw Raised{};
  }
  check(PyDict_SetItem(posix_environ.get(), name.get(), text.get()));
#endif
}

void write_error_line(const Ref& text_object) {
  Ref stream = standard_stream("stderr");
  if (!stream) stream = standard_stream("stdout");
  if (!stream) return;
  write_line(stream, text_object);
}

void write_output_line(const Ref& text_object, bool flush) {
  Ref stream = standard_stream("stdout");
  if (!stream) return;
  write_line(stream, text_object);
  if (flush) call_method(stream, "flush");
}

namespace {

using Callback = std::function<void(const Ref&)>;

// Runs when the capsule's last reference goes, which is when the callable that holds it as its
// self object is gone.
void free_callback(PyObject* capsule) {
  delete static_cast<Callback*>(PyCapsule_GetPointer(capsule, "connector.callback"));
}

PyObject* invoke_callback(PyObject* capsule, PyObject* arg) {
  auto* fn = static_cast<Callback*>(PyCapsule_GetPointer(capsule, "connector.callback"));
  // The capsule look-up has already set the Python error, so returning null is enough.
  if (!fn) return nullptr;
  try {
    (*fn)(Ref::borrow(arg));
  } catch (const Raised&) {
    // Raised means the indicator is already set; setting another error here would replace the real
    // one.
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  } catch (...) {
    // Nothing may unwind into the interpreter's frames.
    PyErr_SetString(PyExc_RuntimeError, "unexpected failure in the shell's callback");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Function objects keep a pointer to this definition, so it needs static storage.
PyMethodDef g_callback_def = {"callback", invoke_callback, METH_O, nullptr};

}  // namespace

Ref make_callable(std::function<void(const Ref&)> fn) {
  auto owned = std::make_unique<Callback>(std::move(fn));
  Ref capsule = Ref::checked(PyCapsule_New(owned.get(), "connector.callback", free_callback));
  // Ownership moves only after the capsule exists. If creating it fails, the unique_ptr frees the
  // function; if creating the callable fails later, the capsule's destructor does, so it is freed
  // once either way.
  owned.release();
  return Ref::checked(PyCFunction_New(&g_callback_def, capsule.get()));
}

void prepend_search_path(const std::filesystem::path& dir) {
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (!path || !PyList_Check(path)) {
    PyErr_SetString(PyExc_RuntimeError, "sys.path is not a list");
    throw Raised{};
  }
  // Inserts into the existing list object, so code that already holds sys.path sees the new entry.
  check(PyList_Insert(path, 0, fs_text(dir).get()));
}

void raise_os_error(int error_number, const std::filesystem::path& path) {
  Ref name = fs_text(path);
  // Set after the path is converted, since that conversion could overwrite errno, which the next
  // call reads to choose the exception: ENOENT gives FileNotFoundError.
  errno = error_number;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.get());
  throw Raised{};
}

void raise_windows_error(unsigned long code, const std::filesystem::path& path) {
#if defined(_WIN32)
  Ref name = fs_text(path);
  PyErr_SetExcFromWindowsErrWithFilenameObject(PyExc_OSError, static_cast<int>(code), name.get());
  throw Raised{};
#else
  // There is no winerror here, so the code goes into the text: 5 with /x gives "Windows error 5:
  // /x".
  raise_runtime_error(std::string("Windows error ") + std::to_string(code) + ": " + path.string());
#endif
}

void raise_runtime_error(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  throw Raised{};
}

void raise_exit_request(const std::string& message) {
  // Bytes of paths that do not decode arrive as surrogate escapes and are
  // written back as they were.
  Ref text_object = Ref::checked(
      PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  // A SystemExit whose value is text makes the interpreter print it and exit with 1.
  PyErr_SetObject(PyExc_SystemExit, text_object.get());
  throw Raised{};
}

void check_signals() { check(PyErr_CheckSignals()); }

}  // namespace runtime
