/*
 * Answers character questions from the included tables: white space by a linear search, decimal
 * digits by a binary search over runs of consecutive digits.
 */
#include <algorithm>
#include <iterator>

#include "runtime/chardb.h"

namespace runtime {
namespace {

struct DecimalRun {
  char32_t first;
  int count;
  int value;
};

#include "chardb_table.inc"

}  // namespace

bool is_space(char32_t c) { return std::find(std::begin(kSpaces), std::end(kSpaces), c) != std::end(kSpaces); }

int decimal_value(char32_t c) {
  // Finds the first run starting after c, so only the one before it can hold c. This needs the
  // runs sorted by first.
  auto after = std::upper_bound(std::begin(kDecimalRuns), std::end(kDecimalRuns), c,
                                [](char32_t x, const DecimalRun& run) { return x < run.first; });
  if (after == std::begin(kDecimalRuns)) return -1;
  const DecimalRun& run = *std::prev(after);
  return c - run.first < static_cast<char32_t>(run.count) ? run.value + static_cast<int>(c - run.first) : -1;
}

}  // namespace runtime
