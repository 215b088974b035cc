#pragma once

// The command words and which tree each may run from. The one table of the
// shell's commands: the process entry pairs each row with its hand-off, the
// search-path choice reads its tree, and the Windows tests read it too, so
// this header needs nothing of the run time.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "placement/tree.h"

namespace shell {

using placement::Tree;

// X(word, tree, hand-off): the words in the design's order. The hand-off
// names are used only by the process entry.
#define CONNECTOR_COMMANDS(X)                       \
  X("app", kPerUser, _app)                          \
  X("gui", kPerUser, _app)                          \
  X("run", kPerUser, _run)                          \
  X("enroll", kBootstrapOnly, _enroll)              \
  X("update", kPerUser, _update)                    \
  X("update-apply", kPerUser, _update_apply)        \
  X("status", kPerUser, _status)                    \
  X("tunnel-daemon", kBootstrapOnly, _tunnel_daemon) \
  X("native-helper", kBootstrapOnly, _native_helper) \
  X("postinstall", kBootstrapOnly, _postinstall)

struct CommandWord {
  std::string_view word;
  Tree tree;
};

#define CONNECTOR_COMMAND_WORD(word, tree, hand_off) CommandWord{word, Tree::tree},
inline constexpr CommandWord kCommandWords[] = {CONNECTOR_COMMANDS(CONNECTOR_COMMAND_WORD)};
#undef CONNECTOR_COMMAND_WORD

namespace detail {
constexpr std::size_t root_count() {
  std::size_t n = 0;
  for (const CommandWord& row : kCommandWords) n += row.tree == Tree::kBootstrapOnly;
  return n;
}
}  // namespace detail

// The words of the commands that run from the bootstrap tree only, in the
// table's order.
inline constexpr auto ROOT_COMMANDS = [] {
  std::array<std::string_view, detail::root_count()> words{};
  std::size_t i = 0;
  for (const CommandWord& row : kCommandWords) {
    if (row.tree == Tree::kBootstrapOnly) words[i++] = row.word;
  }
  return words;
}();

// The tree a command word may use; nullopt for a word not in the table.
constexpr std::optional<Tree> tree_of(std::string_view word) {
  for (const CommandWord& row : kCommandWords) {
    if (row.word == word) return row.tree;
  }
  return std::nullopt;
}

}  // namespace shell
