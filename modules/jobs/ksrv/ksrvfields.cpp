// The NUL-ended fields of a remote command's payload.
#include "ksrvfields.h"

#include <cstring>

std::vector<std::string> ksrvfields(const char *payload, std::size_t length) {
  std::vector<std::string> fields;
  const char *p = payload;
  const char *end = p ? p + length : p;
  while (p && p < end) {
    const char *stop = static_cast<const char *>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
    // A last field without its NUL runs to the end. The bytes "a\0\0b" give "a", an empty field
    // and "b".
    if (!stop) stop = end;
    fields.emplace_back(p, stop);
    p = stop + 1;
  }
  return fields;
}
