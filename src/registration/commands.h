#pragma once
// The entries of the registration commands: each prints its report or its failure and returns the
// exit status (1 also when the report could not be written to standard output).
#include <span>
#include <string>

#include "registration/options.h"

namespace tarnu::registration {

int run_register(const RegistrationOptions& options);
int run_unregister(const RegistrationOptions& options);
int run_status(const RegistrationOptions& options);

// `manifest`: the manifest on standard output (0; 1 when it could not be written), or the argument error and
// the usage line (2).
int run_manifest(std::span<const std::string> arguments);

}  // namespace tarnu::registration
