// The unit tests share one embedded run time: the character database and
// the run time's decoding of text are part of what they check.

#include <gtest/gtest.h>

#include "runtime/interpreter.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  char program[] = "unit_tests";
  char* args[] = {program, nullptr};
  // Built beside the shell, so it finds the same run time the same way.
  runtime::Interpreter interpreter(1, args, runtime::layout_beside(runtime::own_executable()), {});
  int rc = RUN_ALL_TESTS();
  interpreter.finish();
  return rc;
}
