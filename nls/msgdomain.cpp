// Message domains: opening and closing them, the language, the locale directories, and
// translation through each domain's catalog, loaded on first use.
// Not for: reading or checking catalog files (catalog.cpp).
#include "kvnls.h"
#include "nls/catalog.h"
#include "nls/nls_internal.h"
#include "platform/kvplat_env.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using kvnls::nlslock;
using kvnls::nlsstate_get;

// One per distinct open name, in the library's list. Fields other than the catalog
// state and pointer are guarded by the library lock; those two are read without it.
struct nlsdomain {
  nlsdomain *next = nullptr;
  nlsdomain *previous = nullptr;
  int references = 1;
  std::atomic<int> state{0};  // 0 not loaded yet, 1 no catalog, 2 loaded
  std::atomic<const kvnls::Catalog *> catalog{nullptr};
  // Every catalog read for this domain, by path. A change of language reads another
  // while texts returned from the earlier one may still be in use, so they all stay
  // until close; a language used again gets its catalog back without a read.
  std::vector<std::pair<std::string, std::unique_ptr<kvnls::Catalog>>> catalogs;
  std::optional<std::string> localedir;
  std::string name;
};

namespace kvnls {
namespace {

enum : int { kNotLoaded = 0, kNoCatalog = 1, kLoaded = 2 };

constexpr char kEnglish[4] = {'e', 'n', 0, 0};

// Whether the language is other than "en", readable without the lock by translations.
std::atomic<bool> translating{false};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The language named by 2 to 4 leading ASCII letters (not followed by another letter),
// lowercased into `out`; false for any other text.
bool language_prefix(const char *text, char (&out)[4]) {
  std::size_t length = 0;
  while (length < 5 && is_ascii_letter(text[length])) ++length;
  if (length < 2 || length > 4) return false;
  std::memset(out, 0, sizeof out);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(text[i] | 0x20);  // ASCII lowercase
  return true;
}

bool is_c_locale(std::string_view name) { return name == "C" || name == "POSIX"; }

// The language of the user's locale; "en" for the C locale or no locale.
void user_language(char (&out)[4]) {
  const std::string locale = kvplat::user_messages_locale();
  const std::string_view base = std::string_view(locale).substr(0, locale.find_first_of(".@"));
  if (locale.empty() || is_c_locale(base) || !language_prefix(locale.c_str(), out))
    std::memcpy(out, kEnglish, sizeof out);
}

// Makes `lang` current; when it changes, every open domain reads its catalog again.
// REQUIRES: nlslock() held.
void set_language(const char (&lang)[4]) {
  nlsstate &state = nlsstate_get();
  translating.store(std::memcmp(lang, kEnglish, sizeof kEnglish) != 0, std::memory_order_release);
  if (std::memcmp(state.lang, lang, sizeof state.lang) == 0) return;
  std::memcpy(state.lang, lang, sizeof state.lang);
  for (nlsdomain *domain = state.domains; domain != nullptr; domain = domain->next)
    domain->state.store(kNotLoaded, std::memory_order_release);
}

// REQUIRES: nlslock() held.
const char *default_localedir() { return nlsstate_get().localedir; }

// The directory a domain's catalogs are read from. REQUIRES: nlslock() held.
const char *localedir_in_force(const nlsdomain *domain) {
  if (domain != nullptr && domain->localedir) return domain->localedir->c_str();
  const char *fallback = default_localedir();
  return fallback != nullptr ? fallback : ".";
}

// The catalog this domain read from `path` before, or null. REQUIRES: nlslock() held.
const Catalog *catalog_read_from(const nlsdomain *domain, const std::string &path) {
  for (const auto &[read_path, catalog] : domain->catalogs)
    if (read_path == path) return catalog.get();
  return nullptr;
}

// Finds the domain's catalog for the current language. REQUIRES: nlslock() held.
void load_catalog(nlsdomain *domain) {
  const Catalog *catalog = nullptr;
  try {
    const std::string path =
        std::string(localedir_in_force(domain)) + "/" + nlsstate_get().lang + "/LC_MESSAGES/" + domain->name + ".mo";
    catalog = catalog_read_from(domain, path);
    if (catalog == nullptr) {
      std::unique_ptr<Catalog> read = nlsloadcatalog(path.c_str());
      catalog = read.get();
      if (read != nullptr) domain->catalogs.emplace_back(path, std::move(read));
    }
  } catch (const std::bad_alloc &) {
    catalog = nullptr;
  }
  domain->catalog.store(catalog, std::memory_order_release);
  domain->state.store(catalog != nullptr ? kLoaded : kNoCatalog, std::memory_order_release);
}

// REQUIRES: nlslock() held.
nlsdomain *find_domain(const char *name) {
  for (nlsdomain *domain = nlsstate_get().domains; domain != nullptr; domain = domain->next)
    if (domain->name == name) return domain;
  return nullptr;
}

// A new domain at the head of the list. REQUIRES: nlslock() held.
nlsdomain *create_domain(const char *name, const char *localedir) {
  try {
    auto domain = std::make_unique<nlsdomain>();
    domain->name = name;
    if (localedir != nullptr && *localedir != '\0')
      domain->localedir = localedir;
    else if (default_localedir() != nullptr)
      domain->localedir = default_localedir();
    nlsstate &state = nlsstate_get();
    domain->next = state.domains;
    if (state.domains != nullptr) state.domains->previous = domain.get();
    state.domains = domain.get();
    return domain.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

// REQUIRES: nlslock() held.
void destroy_domain(nlsdomain *domain) {
  nlsstate &state = nlsstate_get();
  if (domain->previous != nullptr)
    domain->previous->next = domain->next;
  else
    state.domains = domain->next;
  if (domain->next != nullptr) domain->next->previous = domain->previous;
  delete domain;
}

// Sets a domain's directory; an empty one means the default directory (or none).
// REQUIRES: nlslock() held.
void set_domain_localedir(nlsdomain *domain, const char *dir) {
  const char *current = domain->localedir ? domain->localedir->c_str() : "";
  if (std::strcmp(dir, current) == 0) return;
  const char *chosen = *dir != '\0' ? dir : default_localedir();
  try {
    domain->localedir.reset();
    if (chosen != nullptr) domain->localedir = chosen;
  } catch (const std::bad_alloc &) {
    domain->localedir.reset();
  }
  // A missing catalog may be found in the new place; a loaded one stays.
  int failed = kNoCatalog;
  domain->state.compare_exchange_strong(failed, kNotLoaded);
}

// Sets the default directory; an empty one clears it. REQUIRES: nlslock() held.
void set_default_localedir(const char *dir) {
  char *&current = nlsstate_get().localedir;
  if (std::strcmp(dir, current != nullptr ? current : "") == 0) return;
  std::free(current);
  current = *dir != '\0' ? strdup(dir) : nullptr;
}

}  // namespace

void nlssyslang() {
  char lang[4];
  user_language(lang);
  set_language(lang);
}

}  // namespace kvnls

using namespace kvnls;

extern "C" {

KAVRI_EXPORT QNLSdomain *QNLSopenmsgdom(const char *name, const char *localedir) {
  if (name == nullptr || *name == '\0' || QNLSinit() != 0) return nullptr;
  std::lock_guard lock(nlslock());
  nlsdomain *domain = find_domain(name);
  if (domain != nullptr) {
    ++domain->references;
    return domain;
  }
  domain = create_domain(name, localedir);
  if (domain == nullptr) QNLSfinish();
  return domain;
}

KAVRI_EXPORT void QNLSclosemsgdom(QNLSdomain *domain) {
  if (domain == nullptr) return;
  {
    std::lock_guard lock(nlslock());
    if (--domain->references <= 0) destroy_domain(domain);
  }
  QNLSfinish();
}

KAVRI_EXPORT QNLSdomain *QNLSfindmsgdom(const char *name) {
  if (name == nullptr || *name == '\0') return nullptr;
  std::lock_guard lock(nlslock());
  return find_domain(name);
}

KAVRI_EXPORT const char *QNLSgettext(QNLSdomain *domain, const char *msgid) {
  if (domain == nullptr || msgid == nullptr || *msgid == '\0' || !translating.load(std::memory_order_acquire))
    return msgid;
  if (domain->state.load(std::memory_order_acquire) == kNotLoaded) {
    std::lock_guard lock(nlslock());
    if (domain->state.load(std::memory_order_relaxed) == kNotLoaded) load_catalog(domain);
  }
  if (domain->state.load(std::memory_order_acquire) != kLoaded) return msgid;
  const Catalog *catalog = domain->catalog.load(std::memory_order_acquire);
  const char *translation = catalog != nullptr ? catalog->find(msgid) : nullptr;
  return translation != nullptr ? translation : msgid;
}

KAVRI_EXPORT const char *QNLSsetlang(const char *lang) {
  std::lock_guard lock(nlslock());
  nlsstate &state = nlsstate_get();
  char chosen[4];
  if (lang == nullptr) return state.lang;
  if (*lang == '\0') {
    nlssyslang();
  } else if (is_c_locale(lang)) {
    set_language(kEnglish);
  } else if (language_prefix(lang, chosen)) {
    set_language(chosen);
  }
  return state.lang;
}

KAVRI_EXPORT const char *QNLSsetlocaledir(QNLSdomain *domain, const char *dir) {
  std::lock_guard lock(nlslock());
  if (dir != nullptr) {
    if (domain != nullptr)
      set_domain_localedir(domain, dir);
    else
      set_default_localedir(dir);
  }
  return localedir_in_force(domain);
}

}  // extern "C"
