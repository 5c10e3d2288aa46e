// The running process as the libraries see it: its executable's path and whether a
// standard handle is a terminal.
// Not for: starting other programs (kvplat_spawn.h does that).
#ifndef KVPLAT_PROCESS_H
#define KVPLAT_PROCESS_H

#include <string>

namespace kvplat {

// Path of the program's executable file (/proc/self/exe); false when it cannot be read.
bool program_path(std::string &path);

// True when the descriptor is a terminal (a character device the user types at).
bool is_terminal(int fd);

}  // namespace kvplat

#endif
