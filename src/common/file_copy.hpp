#pragma once
// Copying the executable into place is one of the file writes of atomic_file:
// `copy_file_into_place` and `current_executable` live there.

#include "common/atomic_file.hpp"
