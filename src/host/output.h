#pragma once
// The host's standard output, shared by every worker and the watcher: whole frames only, one at a time.
#include "util/locked_output.h"

namespace tarnu::host {

using SharedOutput = util::LockedOutput;

}  // namespace tarnu::host
