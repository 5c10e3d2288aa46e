// The user's environment, read with getenv.
#include "platform/kvplat_env.h"

#include <cstdlib>

namespace kvplat {

std::string user_messages_locale() {
  for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace kvplat
