// The fields of a remote command's payload, as the parent node sends them to an instance
// and to the node that serves its files: texts each ended by a NUL, the last one possibly
// without it. Shared by kvjobs and the host's instance mode, so that both read a payload
// alike.
#ifndef KVJOBS_KSRVFIELDS_H
#define KVJOBS_KSRVFIELDS_H

#include <cstddef>
#include <string>
#include <vector>

// The fields of `length` bytes at `payload` (none for a null payload).
std::vector<std::string> ksrvfields(const char *payload, std::size_t length);

#endif
