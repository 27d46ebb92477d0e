#pragma once

#include "support/test_env.hpp"

// A private temporary folder removed with everything in it.
using TempDir = kestro::testing::TempFolder;
