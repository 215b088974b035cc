#pragma once

// The statuses the shell decides itself; every other status is the code
// tree's own, passed on unchanged.
enum ExitStatus : int {
  kExitSuccess = 0,
  // An update that failed, a runtime that is not connected, an error the
  // run time reported.
  kExitFailure = 1,
  // A command word that is not in the table: starting again cannot help,
  // so the user unit does not restart on it.
  kExitUsage = 2,
  // Standard output or error could not be flushed at shut-down, as the
  // stock interpreter ends then.
  kExitFlushFailed = 120,
};
