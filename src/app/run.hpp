#pragma once

#include "releases/release_start.hpp"

namespace kestro::app {

// How a start meets the installed releases: the version order of the
// updates, and whether a test's version file counts.
releases::StartRules release_start_rules();

// Builds the application and runs it until it exits; returns the exit code.
int run(int argc, char** argv);

}  // namespace kestro::app
