#pragma once
// The entries of the registration commands: each prints its report or its failure and returns the
// exit status.
#include <span>
#include <string>

#include "registration/options.h"

namespace tarnu::registration {

int run_register(const RegistrationOptions& options);
int run_unregister(const RegistrationOptions& options);
int run_status(const RegistrationOptions& options);

// `manifest`: the manifest on standard output (0), or the argument error and the usage line (2).
int run_manifest(std::span<const std::string> arguments);

}  // namespace tarnu::registration
