#pragma once

namespace tools {

// Raises this process's limit of open files to the most it may have (the hard limit): a large
// site holds descriptors for each line (its serial line, a simulated line's pseudo-terminal)
// and each unit (its history file), more than the usual soft limit of 1 024. Returns the soft
// limit now in force, -1 when it cannot be read.
long raise_open_file_limit();

}  // namespace tools
