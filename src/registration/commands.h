#pragma once
// The entries of the registration commands: each prints its report or its failure and returns the
// exit status.
#include "registration/options.h"

namespace tarnu::registration {

int run_register(const RegistrationOptions& options);
int run_unregister(const RegistrationOptions& options);
int run_status(const RegistrationOptions& options);

}  // namespace tarnu::registration
