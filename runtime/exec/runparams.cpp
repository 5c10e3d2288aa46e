// Run-parameter strings: reading the string a host gives to a run (model parameters,
// module parameters and package parameters, items "name=value" separated by commas)
// and building such a string item by item for a host (KVDAaddparamstr).
// Not for: applying module settings (dsobind.cpp) or package settings (ifunc_run.cpp).
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvda.h"
#include "runtime/exec/bimload.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "runtime/exec/kvinterp.h"
#include "runtime/values/refs.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
const char *skip_blanks(const char *p) {
  while (blank(*p)) ++p;
  return p;
}

char escaped(char c) {
  switch (c) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    default:
      return c;
  }
}

// A value at p: quoted in double quotes (with escapes), in single quotes, or plain up
// to a blank or a comma. A quoted text missing its closing quote ends with the string.
std::string read_value(const char *&p) {
  std::string value;
  if (*p == '"' || *p == '\'') {
    const char quote = *p++;
    while (*p && *p != quote) {
      if (quote == '"' && *p == '\\' && p[1]) {
        value += escaped(p[1]);
        p += 2;
      } else {
        value += *p++;
      }
    }
    if (*p) ++p;
    return value;
  }
  while (*p && !blank(*p) && *p != ',') value += *p++;
  return value;
}

void *model_alloc(kvmodel *model, size_t size) { return kvallocmem(&model->mem, size, KVALLOC_ZERO); }

// The overloads of the package's "setparam" taking (name, value) of each basic type, as
// references the package's parameter settings call; the first one found is the setter.
void find_setters(kvmodel *model, kvpkgparams *pkg) {
  static const char *const kSigs[4] = {"si", "sr", "ss", "sb"};
  const char *key = kvstrcat(model->lexicon, pkg->pkgname, "~setparam");
  for (kvhte *e = kvfindstring(model->dico, key, KVDICO_FINDONLY); e; e = e->next_same) {
    if ((e->type & KVBIM_STRUCT_MASK) != KVBIM_S_ROUTINE || !e->value.ptr) continue;
    const auto *r = static_cast<const kvbimroutine *>(e->value.ptr);
    for (int t = 0; t < 4 && r->header && r->nparams == 2 && r->signature; ++t) {
      if (std::strcmp(r->signature, kSigs[t]) != 0 || pkg->byType[t]) continue;
      auto *ref = static_cast<kvprocref *>(model_alloc(model, sizeof(kvprocref)));
      // A static reference without symbol: it has no further overloads of its own.
      ref->kind = (e->type & KVPROC_SIGMASK) | KVPROC_CONST | 2u << KVPROC_NPARSHIFT;
      ref->sig = r->signature;
      ref->target = reinterpret_cast<kvproctarget>(reinterpret_cast<void (*)()>(kvexecbound));
      ref->datum = r->header;
      pkg->byType[t] = ref;
      if (!pkg->setter) pkg->setter = ref;
    }
  }
}

// The package parameter record of `name`, made on first use when the model imports a
// package of that name that declares parameters; null otherwise.
kvpkgparams *package_params(kvmodel *model, const char *name) {
  for (kvpkgparams *p = model->pkgpars; p; p = p->next)
    if (std::strcmp(p->pkgname, name) == 0) return p;
  kvhte *pkg = kvfindstring(model->dico, kvstrcat(model->lexicon, "!*", name), KVDICO_FINDONLY);
  if (!pkg || pkg->type != KVBIM_S_PACKAGE || !pkg->value.ptr) return nullptr;
  const int block = *static_cast<const int *>(pkg->value.ptr);  // the package record starts with its block
  if (block < 0 || block >= model->nblocks || !model->blocks[block].dico) return nullptr;
  kvhte *list = kvfindstring(model->blocks[block].dico, kvstrcat(model->lexicon, "!.", name), KVDICO_FINDONLY);
  if (!list || (list->type & 0x1ffff) != (KVBIM_S_META | 3) || !list->value.ptr) return nullptr;
  const auto *meta = static_cast<const kvbimmeta *>(list->value.ptr);
  auto *p = static_cast<kvpkgparams *>(model_alloc(model, sizeof(kvpkgparams)));
  p->pkgname = kvregstring(model->lexicon, name);
  p->table = static_cast<const char **>(meta->data);
  p->tablelen = static_cast<int>(meta->length / sizeof(char *));
  find_setters(model, p);
  p->next = model->pkgpars;
  model->pkgpars = p;
  return p;
}

// A setting "owner.param = value" for a module or a package of the model.
void set_qualified(kvexecctx *ctx, kvmodel *model, const std::string &owner, const std::string &param,
                   const std::string &value) {
  std::string lower = param;
  for (char &c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const char *pname = kvregstring(model->lexicon, lower.c_str());
  const char *ptext = kvregstring(model->lexicon, value.c_str());
  for (int i = 0; i < model->nbdsos; ++i) {
    if (std::strcmp(model->dsos[i]->name, owner.c_str()) != 0) continue;
    auto *node = static_cast<kvdsoparset *>(model_alloc(model, sizeof(kvdsoparset)));
    *node = {pname, ptext, nullptr};
    auto **link = reinterpret_cast<kvdsoparset **>(&model->dsopars[model->dsonums[i]]);
    while (*link) link = &(*link)->next;
    *link = node;
    return;
  }
  if (kvpkgparams *pkg = package_params(model, owner.c_str())) {
    if (!pkg->setter) return;
    auto *node = static_cast<kvparsetting *>(model_alloc(model, sizeof(kvparsetting)));
    *node = {pname, ptext, nullptr};
    kvparsetting **link = &pkg->settings;
    while (*link) link = &(*link)->next;
    *link = node;
    return;
  }
  kverror(ctx, KVMSG_360_CONTROL_PARAMETER_UNKNOWN_SETTING, owner.c_str(), pname);
}

}  // namespace

const char *kvsetrunparams(kvmodel *model, const char *params) {
  if (!params) return nullptr;
  model->runparams = kvregstring(model->lexicon, params);
  kvexecctx ctx;  // for the warnings, on the model's error stream
  kvinittmpctx(&ctx, model);
  const char *workdir = nullptr;
  const std::string copy = params;
  const char *p = copy.c_str();
  while (*p) {
    p = skip_blanks(p);
    const char *name = p, *lastdot = nullptr;
    for (; *p && !blank(*p) && *p != '=' && *p != ','; ++p)
      if (*p == '.') lastdot = p;
    const std::string key(name, p);
    p = skip_blanks(p);
    if (*p == '=') {
      p = skip_blanks(p + 1);
      const std::string value = read_value(p);
      if (key.empty()) {
        // nothing to set
      } else if (lastdot && lastdot != name) {
        const size_t dot = static_cast<size_t>(lastdot - name);
        set_qualified(&ctx, model, key.substr(0, dot), key.substr(dot + 1), value);
      } else {
        auto *node = static_cast<kvparsetting *>(model_alloc(model, sizeof(kvparsetting)));
        *node = {kvregstring(model->lexicon, key.c_str()), kvregstring(model->lexicon, value.c_str()),
                 model->modelpars};
        model->modelpars = node;  // the newest setting of a name is found first
        if (key == "workdir") workdir = node->value;
      }
    }
    p = skip_blanks(p);
    if (*p && *p != ',') {
      const char *junk = p;
      while (*p && *p != ',') ++p;
      kverror(&ctx, KVMSG_73_INVALID_PORTION_PARAMETER_STRING, static_cast<int>(p - junk), junk);
    }
    if (*p == ',') ++p;
  }
  kvendctx(&ctx);
  return workdir;
}

// ---- Building a parameter string ----

namespace {

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// A name ("a", "a.b") followed by "=" at p: the position after the "=", or null.
const char *name_and_equals(const char *p) {
  for (int part = 0; part < 2; ++part) {
    if (!name_start(*p)) return nullptr;
    while (name_char(*p)) ++p;
    if (*p != '.' || part == 1) break;
    ++p;
  }
  return *p == '=' ? p + 1 : nullptr;
}

// Whether the text reads back as this one value (and possibly further name=value items).
bool follows_syntax(const char *p) {
  if (name_and_equals(p)) return false;  // it would read as a second item
  for (;;) {
    if (*p == '\'') {
      const char *end = std::strchr(p + 1, '\'');
      if (!end) return false;
      p = end + 1;
    } else if (*p == '"') {
      for (++p; *p && *p != '"'; ++p)
        if (*p == '\\' && p[1]) ++p;
      if (!*p) return false;
      ++p;
    } else {
      while (*p && !blank(*p) && *p != ',') ++p;
    }
    if (!*p) return true;
    if (*p != ',') return false;
    p = name_and_equals(p + 1);
    if (!p) return false;
  }
}

std::string quoted(const char *value) {
  if (!std::strchr(value, '\'')) return std::string("'") + value + "'";
  std::string q = "\"";
  for (const char *p = value; *p; ++p) {
    if (*p == '"' || *p == '\\') q += '\\';
    q += *p;
  }
  return q + "\"";
}

}  // namespace

extern "C" KAVRI_EXPORT int KVDAaddparamstr(char **buf, size_t *size, const char *item) {
  const char *equals = item ? std::strchr(item, '=') : nullptr;
  if (!equals || !buf || !size) return 0;
  std::string text(item, equals + 1);
  text += follows_syntax(equals + 1) ? std::string(equals + 1) : quoted(equals + 1);
  const size_t used = *buf ? std::strlen(*buf) : 0;
  const bool comma = used > 0;
  const size_t need = used + (comma ? 1 : 0) + text.size() + 1;
  size_t grown = *buf ? *size : 0;
  while (grown < need) grown += 1024;
  if (grown != (*buf ? *size : 0)) {
    auto *bigger = static_cast<char *>(std::realloc(*buf, grown));
    if (!bigger) return 1;
    if (!*buf) bigger[0] = '\0';
    *buf = bigger;
    *size = grown;
  }
  char *end = *buf + used;
  if (comma) *end++ = ',';
  std::memcpy(end, text.c_str(), text.size() + 1);
  return 0;
}
