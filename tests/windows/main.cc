#include <gtest/gtest.h>

#include <cwchar>

#include "support.h"

// The wide-character entry point, as the shell's own on Windows.
int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wcsncmp(argv[1], L"--child-", 8) == 0) return wintest::child_main(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
