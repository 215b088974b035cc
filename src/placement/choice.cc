#include "placement/choice.h"

#include <algorithm>

#include "placement/adoption.h"
#include "placement/locations.h"

namespace placement {

Result<std::optional<std::filesystem::path>> choose_first_entry(std::string_view cmd,
                                                                std::span<const std::string_view> root_commands,
                                                                const Interrupted& interrupted) {
  if (std::find(root_commands.begin(), root_commands.end(), cmd) != root_commands.end()) {
    std::filesystem::path bootstrap = _bootstrap_dir();
    auto has_version = entry_exists(bootstrap / "VERSION");
    if (!has_version.is_ok()) return {has_version.status, std::nullopt};
    if (!has_version.value) return {Status::ok(), std::nullopt};
    return {Status::ok(), bootstrap.parent_path()};
  }
  Status adopted = _sync_code_from_bootstrap(interrupted);
  if (adopted.is_interrupted()) return {adopted, std::nullopt};
  // Every other failure of the adoption is ignored: the loose parent goes
  // first all the same, and the next start tries again.
  auto loose = _loose_parent();
  if (!loose.is_ok()) return {loose.status, std::nullopt};
  return {Status::ok(), loose.value};
}

}  // namespace placement
