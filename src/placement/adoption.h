#pragma once

#include <chrono>
#include <filesystem>

#include "build_config.h"
#include "placement/fs.h"
#include "placement/status.h"
#include "placement/version.h"

namespace placement {

inline constexpr const char* kTreeName = "connector";
inline constexpr const char* kStagingName = "connector.new";
// Beside the trees in the loose parent; the tree's updater takes the same
// lock (flock of the whole file, on Windows its first byte) before it swaps
// trees.
inline constexpr const char* kLockName = "connector.lock";
// How long an adoption waits for another holder of the lock (a build setting).
inline constexpr std::chrono::seconds kLockTimeout{CONNECTOR_LOCK_TIMEOUT_SECONDS};

struct AdoptionPlaces {
  std::filesystem::path bootstrap;
  std::filesystem::path loose_parent;
};

struct AdoptionOptions {
  std::chrono::milliseconds lock_timeout{kLockTimeout};
  Interrupted interrupted = [] { return false; };
  // How "VERSION" files are decoded; an adoption without one fails once it
  // has a version to read.
  TextDecoder decode;
};

// Copies the bootstrap tree into the loose parent when the per-user tree is
// missing or older, through the staging directory and a rename.
Status _sync_code_from_bootstrap(const AdoptionPlaces& places, const AdoptionOptions& options);

}  // namespace placement
