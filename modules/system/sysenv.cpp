// The private environment of a run: variables a model sets for the programs it starts,
// without touching the process environment. Entries are heap blocks "name\0value\0"
// sorted by name; names are case-sensitive, as the system's environment is.
#include <cstdlib>
#include <cstring>
#include <new>

#include "sysexec.h"
#include "sysmod.h"

namespace {

constexpr int kEnvStep = 16;

const char *skipblanks(const char *s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  return s;
}

// Position of the name: found, or where it would go.
int envsearch(const syscontext *c, const char *name, bool *found) {
  *found = false;
  int lo = 0, hi = c->envcount;
  if (hi > 0 && std::strcmp(name, c->env[hi - 1]) > 0) return hi;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    const int r = std::strcmp(name, c->env[mid]);
    if (r == 0) {
      *found = true;
      return mid;
    }
    if (r < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

char *newentry(const char *name, const char *value, uint64_t *size) {
  const size_t nl = std::strlen(name), vl = std::strlen(value);
  *size = nl + vl + 2;
  auto *block = static_cast<char *>(std::malloc(*size));
  if (!block) return nullptr;
  std::memcpy(block, name, nl + 1);
  std::memcpy(block + nl + 1, value, vl + 1);
  return block;
}

bool makeroom(syscontext *c) {
  if (c->envcount < c->envcap) return true;
  const int cap = c->envcap + kEnvStep;
  void *grown = std::realloc(c->env, sizeof(char *) * static_cast<size_t>(cap));
  if (!grown) return false;
  c->env = static_cast<char **>(grown);
  std::memset(c->env + c->envcap, 0, sizeof(char *) * kEnvStep);
  c->envcap = cap;
  return true;
}

void removeat(syscontext *c, int at) {
  std::free(c->env[at]);
  std::memmove(c->env + at, c->env + at + 1, sizeof(char *) * static_cast<size_t>(c->envcount - at - 1));
  c->env[--c->envcount] = nullptr;
}

}  // namespace

int syssetenvpriv(kvexecctx *ctx, syscontext *c, const char *name, const char *value) {
  if (!name) return -1;
  name = skipblanks(name);
  // A name holding '=' could never be handed to a program as NAME=VALUE.
  if (!*name || std::strchr(name, '=')) return -1;
  if (!value) value = "";
  // A model that may run only allowed programs must not choose the code they load.
  if (*value && sysexecrestricted() && sysloadervariable(name)) return -1;
  bool found;
  const int at = envsearch(c, name, &found);
  // An empty value only matters where it hides a variable of the process.
  if (!*value && !std::getenv(name)) {
    if (found) removeat(c, at);
    return 0;
  }
  uint64_t size;
  char *block = found || makeroom(c) ? newentry(name, value, &size) : nullptr;
  if (!block) {
    sysmsg(ctx, "SYSTEM: Out of memory error.\n");
    return -1;
  }
  if (size > c->envlargest) c->envlargest = size;
  if (found) {
    std::free(c->env[at]);
  } else {
    std::memmove(c->env + at + 1, c->env + at, sizeof(char *) * static_cast<size_t>(c->envcount - at));
    ++c->envcount;
  }
  c->env[at] = block;
  return 0;
}

const char *sysenvlookup(const syscontext *c, const char *name, bool *found) {
  const int at = envsearch(c, name, found);
  return *found ? c->env[at] + std::strlen(c->env[at]) + 1 : nullptr;
}

const char *sysgetenvreg(kvexecctx *ctx, syscontext *c, const char *name) {
  if (!name) return nullptr;
  name = skipblanks(name);
  if (!*name) return nullptr;
  bool found;
  const char *value = sysenvlookup(c, name, &found);
  if (!found) value = std::getenv(name);
  return value ? kvmod_ni()->regstring(ctx, value) : nullptr;
}

void sysenvclear(syscontext *c) {
  for (int i = 0; i < c->envcount; ++i) std::free(c->env[i]);
  std::free(c->env);
  c->env = nullptr;
  c->envcount = c->envcap = 0;
}
