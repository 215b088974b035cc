#include "runtime/chardb.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/interpreter.h"
#include "runtime/object.h"

namespace runtime {

DecodeResult decode_default_text(std::string_view bytes) {
  DecodeResult result;
  try {
    // The locale's own, which UTF-8 mode leaves alone (open()'s default
    // follows UTF-8 mode instead).
    Ref encoding = call(import_attr("_locale", "getencoding"));
    const char* name = PyUnicode_AsUTF8(encoding.get());
    if (!name) throw Raised{};
    Ref decoded = Ref::checked(PyUnicode_Decode(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), name, "strict"));
    Py_ssize_t n = PyUnicode_GetLength(decoded.get());
    std::u32string out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_UCS4 c = PyUnicode_ReadChar(decoded.get(), i);
      if (c == '\r') {
        // Universal newlines: "\r\n" and a lone "\r" both read as "\n".
        if (i + 1 < n && PyUnicode_ReadChar(decoded.get(), i + 1) == '\n') ++i;
        c = '\n';
      }
      out.push_back(static_cast<char32_t>(c));
    }
    result.text = std::move(out);
  } catch (const Raised&) {
    result.error = PendingError::fetch().text("cannot decode");
  }
  return result;
}

}  // namespace runtime
