// The unit tests share one embedded run time: the character database and
// the run time's decoding of text are part of what they check.

#include <gtest/gtest.h>

#include "build_config.h"
#include "runtime/interpreter.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  char program[] = "unit_tests";
  char* args[] = {program, nullptr};
  runtime::Layout layout{CONNECTOR_PYTHON_HOME, CONNECTOR_PYTHON_STDLIB, CONNECTOR_PYTHON_DYNLOAD,
                         CONNECTOR_CARRIED_DIR};
  runtime::Interpreter interpreter(1, args, layout);
  int rc = RUN_ALL_TESTS();
  interpreter.finish();
  return rc;
}
