#include "runtime/interpreter.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace runtime {
namespace {

void exit_on_failure(PyStatus status, PyConfig* config) {
  if (PyStatus_Exception(status)) {
    if (config) PyConfig_Clear(config);
    Py_ExitStatusException(status);
  }
}

void set_path(PyConfig* config, wchar_t** field, const std::filesystem::path& path) {
#if defined(_WIN32)
  exit_on_failure(PyConfig_SetString(config, field, path.c_str()), config);
#else
  exit_on_failure(PyConfig_SetBytesString(config, field, path.c_str()), config);
#endif
}

#include "frozen_modules.inc"

// sys.path as the layout has it: the library, its extensions, the carried
// packages. The run time's own computation would add a zip file the
// installation does not have.
void set_search_path(const Layout& layout) {
  PyObject* list = PyList_New(0);
  bool ok = list != nullptr;
  for (const auto& dir : {layout.stdlib, layout.dynload, layout.carried}) {
    if (!ok) break;
#if defined(_WIN32)
    const std::wstring& native = dir.native();
    PyObject* item = PyUnicode_FromWideChar(native.c_str(), static_cast<Py_ssize_t>(native.size()));
#else
    PyObject* item = PyUnicode_DecodeFSDefault(dir.c_str());
#endif
    ok = item && PyList_Append(list, item) == 0;
    Py_XDECREF(item);
  }
  ok = ok && PySys_SetObject("path", list) == 0;
  Py_XDECREF(list);
  if (!ok) {
    PyErr_Print();
    Py_Exit(1);
  }
}

PyStatus pre_initialize(const PyPreConfig* preconfig, int argc, char** argv) {
  return Py_PreInitializeFromBytesArgs(preconfig, argc, argv);
}
PyStatus pre_initialize(const PyPreConfig* preconfig, int argc, wchar_t** argv) {
  return Py_PreInitializeFromArgs(preconfig, argc, argv);
}
PyStatus set_argv(PyConfig* config, int argc, char** argv) { return PyConfig_SetBytesArgv(config, argc, argv); }
PyStatus set_argv(PyConfig* config, int argc, wchar_t** argv) { return PyConfig_SetArgv(config, argc, argv); }

// Read by the module's initialisation, which runs inside Py_InitializeFromConfig
// or at the first import; set once, before either.
BuildFacts build_facts;

PyModuleDef build_module = {PyModuleDef_HEAD_INIT, "_tollvane_build", "Fixed when the shell was built.", -1,
                            nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* init_build_module() {
  PyObject* module = PyModule_Create(&build_module);
  if (!module) return nullptr;
  const BuildFacts& f = build_facts;
  for (const auto& [name, value] : {std::pair{"LINUX_PREFIX", &f.linux_prefix}, std::pair{"CONFIG_DIR", &f.config_dir},
                                    std::pair{"STATE_DIR", &f.state_dir}, std::pair{"TREE_NAME", &f.tree_name},
                                    std::pair{"STAGING_NAME", &f.staging_name}, std::pair{"LOCK_NAME", &f.lock_name}}) {
    PyObject* text = PyUnicode_DecodeFSDefault(value->c_str());
    int rc = text ? PyModule_AddObjectRef(module, name, text) : -1;
    Py_XDECREF(text);
    if (rc < 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  if (PyModule_AddIntConstant(module, "LOCK_TIMEOUT_SECONDS", f.lock_timeout_seconds) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

template <typename Char>
void start(int argc, Char** argv, const Layout& layout, const BuildFacts& facts) {
  build_facts = facts;
  if (PyImport_AppendInittab(build_module.m_name, init_build_module) < 0) {
    exit_on_failure(PyStatus_Error("cannot register the built-in build module"), nullptr);
  }

  // As `python3 -I`: the locale is configured and the C locale coerced to
  // UTF-8, but no PYTHON* variable and no option word is looked at.
  PyPreConfig preconfig;
  PyPreConfig_InitPythonConfig(&preconfig);
  preconfig.isolated = 1;
  preconfig.use_environment = 0;
  preconfig.parse_argv = 0;
  exit_on_failure(pre_initialize(&preconfig, argc, argv), nullptr);

  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.isolated = 1;
  config.use_environment = 0;
  config.user_site_directory = 0;
  config.safe_path = 1;
  config.parse_argv = 0;
  // site would add the system's dist-packages; the carried directory is
  // the only place beyond the standard library.
  config.site_import = 0;
  config.pathconfig_warnings = 0;
  config.install_signal_handlers = 1;
  exit_on_failure(set_argv(&config, argc, argv), &config);

  set_path(&config, &config.executable, layout.executable);
  set_path(&config, &config.program_name, layout.executable);
  // From the home the run time works out its library directory itself, as
  // the stock interpreter does: frozen modules then carry their file names
  // (sys._stdlib_dir), and the frozen encodings package finds its codecs.
  set_path(&config, &config.home, layout.home);
  PyImport_FrozenModules = kFrozen;
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  exit_on_failure(status, nullptr);
  set_search_path(layout);
}

}  // namespace

Layout layout_beside(const std::filesystem::path& executable) {
  const std::filesystem::path dir = executable.parent_path();
#if defined(_WIN32)
  return {executable, dir, dir / "Lib", dir / "DLLs", dir / "Lib" / "carried"};
#else
  const std::filesystem::path root = dir.parent_path();
  const std::filesystem::path stdlib =
      root / "lib" / ("python" + std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION));
  return {executable, root, stdlib, stdlib / "lib-dynload", root / "lib" / "carried"};
#endif
}

Interpreter::Interpreter(int argc, char** argv, const Layout& layout, const BuildFacts& facts) {
  start(argc, argv, layout, facts);
}
Interpreter::Interpreter(int argc, wchar_t** argv, const Layout& layout, const BuildFacts& facts) {
  start(argc, argv, layout, facts);
}

Interpreter::~Interpreter() {
  if (running_) finish();
}

int Interpreter::finish() {
  running_ = false;
  return Py_FinalizeEx();
}

PendingError PendingError::fetch() {
  PendingError e;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  e.type_ = Ref::steal(type);
  e.value_ = Ref::steal(value);
  e.traceback_ = Ref::steal(tb);
  return e;
}

bool PendingError::is_exit_request() const {
  return type_ && PyErr_GivenExceptionMatches(type_.get(), PyExc_SystemExit);
}

bool PendingError::is_interrupt() const {
  return type_ && PyErr_GivenExceptionMatches(type_.get(), PyExc_KeyboardInterrupt);
}

Ref PendingError::exit_value() const {
  if (!value_) return Ref::borrow(Py_None);
  PyObject* code = PyObject_GetAttrString(value_.get(), "code");
  if (!code) {
    PyErr_Clear();
    return Ref::borrow(Py_None);
  }
  return Ref::steal(code);
}

std::string PendingError::text(const std::string& fallback) const {
  if (!value_) return fallback;
  PyObject* s = PyObject_Str(value_.get());
  const char* utf8 = s ? PyUnicode_AsUTF8(s) : nullptr;
  std::string out = utf8 ? utf8 : fallback;
  Py_XDECREF(s);
  // A failure of str() itself is no part of the error being described.
  if (!utf8) PyErr_Clear();
  return out;
}

void PendingError::report() {
  if (!type_) return;
  // Only called for errors that are not exit requests, so PyErr_Print will
  // not end the process from inside the call.
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  PyErr_Print();
}

}  // namespace runtime
