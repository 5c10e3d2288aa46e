// The user's environment as the libraries see it: the language of the user's locale.
// Not for: the codeset of the locale (the encoding layer asks the C library for that).
#ifndef KVPLAT_ENV_H
#define KVPLAT_ENV_H

#include <string>

namespace kvplat {

// The locale name that governs messages: the first non-empty of LC_ALL, LC_MESSAGES
// and LANG, or "" when none is set.
std::string user_messages_locale();

}  // namespace kvplat

#endif
