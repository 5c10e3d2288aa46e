// The compile driver and the exported compile entry points: the option string, the
// password as a memory stream, the tag text, the run of one compilation under the main
// lock (parse, code generation, template or BIM file, symbol listing, release), the
// output names, the public-key list, and compile-load-run in memory (KVDAexecmod).
#include "compiler/back/compdrv.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/back/bimwrite.h"
#include "compiler/back/codegen.h"
#include "compiler/back/potout.h"
#include "compiler/front/mcgram.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcsource.h"
#include "compiler/front/mcstate.h"
#include "kvda.h"
#include "kvda_rt.h"

namespace {

constexpr int kMaxKeys = 128;
constexpr int kKeyLine = 512;
constexpr size_t kShownSource = 128;  // the tag shows the end of a longer source name

bool is_space(char c) { return c != '\0' && (KVCTYPE(c) & KVCT_SPACE) != 0; }

// ---- Option values ----

// Reads the value of bx= or ix= at *p (advanced past it): false when there is none.
bool getoptval(const char **p, std::string *value) {
  const char *s = *p;
  value->clear();
  if (*s == '\'') {
    const char *end = std::strchr(s + 1, '\'');
    if (!end) {
      *p = s + std::strlen(s);
      return false;
    }
    value->assign(s + 1, end);
    *p = end + 1;
  } else if (*s == '"') {
    ++s;
    while (*s && *s != '"') {
      if (*s == '\\' && s[1]) ++s;
      value->push_back(*s++);
    }
    if (!*s) {
      *p = s;
      return false;
    }
    *p = s + 1;
  } else {
    while (*s && !is_space(*s)) value->push_back(*s++);
    *p = s;
  }
  return !value->empty();
}

// "bx" or "ix" followed by '=' or white space and at least one more character.
bool prefix_option(const char *s) { return s[1] == 'x' && (s[2] == '=' || is_space(s[2])) && s[3] != '\0'; }

void set_debug(kvcompopts &o) {
  if (o.flags & MCF_DEBUG) return;
  o.flags |= MCF_DEBUG;
  o.tagwords += ",debug";
}

}  // namespace

kvcompopts kvreadopts(const char *options) {
  kvcompopts o;
  const char *p = options ? options : "";
  const auto skip = [&p] {
    while (is_space(*p) || *p == '-') ++p;
  };
  skip();
  while (*p) {
    const char c = *p++;
    switch (c) {
      case 'D':
        o.flags |= MCO_DOC;
        o.tagwords += ",doc";
        break;
      case 'E':
        o.flags |= MCO_ENCRYPT;
        break;
      case 'F':
        o.pwdfile = true;
        break;
      case 'G':
        if (!(o.flags & MCF_LINES)) {
          o.flags |= MCF_LINES;
          o.tagwords += ",trace";
        }
        set_debug(o);
        break;
      case 'g':
        set_debug(o);
        break;
      case 'I':
        o.flags |= MCF_KEEPNAMES;
        break;
      case 'O':
        if (*p == '0')
          o.flags &= ~MCO_OPTIMISE;
        else
          o.flags |= MCO_OPTIMISE;
        if (*p >= '0' && *p <= '9') ++p;
        break;
      case 'S':
        o.flags |= MCO_SIGN;
        break;
      case 'T':
        o.flags |= MCO_VERIFY | MCO_TRUSTED;
        break;
      case 'V':
        o.flags |= MCO_VERIFY;
        break;
      case 'b':
      case 'i': {
        if (!prefix_option(p - 1)) break;  // skipped without a message
        p += 2;
        while (is_space(*p)) ++p;
        std::string &value = c == 'b' ? o.bimprefix : o.incprefix;
        (c == 'b' ? o.hasbimprefix : o.hasincprefix) = getoptval(&p, &value);
        break;
      }
      case 'n':
        if (*p == 'a')
          o.noassert = true, ++p;
        else if (*p == 'i')
          o.flags |= MCF_NOIMPLICIT, ++p;
        else
          o.unknown += c;
        break;
      case 'p':
        o.parseonly = true;
        break;
      case 's':
        break;
      case 'w':
        if (*p == 'i')
          o.flags |= MCO_WARNIMPLICIT, ++p;
        else if (*p == 'e')
          o.flags |= MCF_WARNFAIL, ++p;
        else if (*p == 'u')
          o.flags |= MCF_WARNUNUSED, ++p;
        else
          o.unknown += c;
        break;
      case 'x':
        o.flags |= MCO_MSGTEMPLATE;
        o.parseonly = true;
        break;
      case 'z':
        o.flags |= MCO_RAW;
        break;
      default:
        o.unknown += c;
        break;
    }
    skip();
  }
  if ((o.flags & MCO_SIGN) && o.parseonly) {
    o.flags = (o.flags & ~MCO_SIGN) | MCO_LISTING;
    o.listing = true;
  }
  if ((o.flags & MCF_DEBUG) && !o.noassert) o.flags |= MCF_KEEPASSERT;
  return o;
}

std::string kvtagtext(const char *source) {
  const char *s = source ? source : "";
  const size_t n = std::strlen(s);
  if (n > kShownSource) s += n - kShownSource;
  return std::string("`") + s + "'";
}

std::string kvminversion(int v) {  // for the front end's minimal version, once it records one
  if (v <= 0) return "";
  const int major = v / 1000000, minor = v / 1000 % 1000, patch = v % 1000;
  std::string w = ",mv" + std::to_string(major);
  if (patch != 0)
    w += "." + std::to_string(minor) + "." + std::to_string(patch);
  else if (minor != 0)
    w += "." + std::to_string(minor);
  return w;
}

int kvoutname(const char *destination, const char *source, const char *extension, std::string *out) {
  if (destination && *destination) {
    *out = destination;
    return 0;
  }
  int enc = 0;
  const char *rest = nullptr;
  char err[256];
  if (!source || kvparsenc(source, &enc, &rest, err, sizeof err) != 0 || !rest) return 3;
  std::vector<char> name(std::strlen(rest) + std::strlen(extension) + 2, '\0');
  std::memcpy(name.data(), rest, std::strlen(rest));
  kvnormfname(name.data(), extension, 1);
  *out = name.data();
  return *out == source || *out == rest ? 3 : 0;
}

int readkeys(kvexecctx *ctx, const char *name, char ***keys) {
  *keys = nullptr;
  if (!name || !*name) return 0;
  if (kvopenfile(ctx, 0, name) < 0) return 1;
  std::vector<char *> list;
  char line[kKeyLine];
  int result = 0;
  bool skiprest = false;
  for (;;) {
    const int n = kvfgetsl(ctx, line, sizeof line);
    if (n <= 0 && kvfeof(ctx)) break;
    if (n < 0) break;
    const bool complete = (n > 0 && line[n - 1] == '\n') || kvfeof(ctx);
    const bool wasrest = skiprest;
    skiprest = !complete;
    if (wasrest || !complete) continue;  // a line too long, with its rest
    char *s = line;
    while (is_space(*s)) ++s;
    if (*s == '\0' || *s == '!' || *s == '#') continue;
    size_t len = std::strlen(s);
    while (len > 0 && (is_space(s[len - 1]) || s[len - 1] == '\n' || s[len - 1] == '\r')) --len;
    if (len == 0) continue;
    if (static_cast<int>(list.size()) == kMaxKeys) {
      compinterr(MCMSG_92_ENCRYPTION_ERROR, mctr("too many keys"));
      result = -1;
      break;
    }
    auto *key = static_cast<char *>(mcalloc(len + 1));
    std::memcpy(key, s, len);
    list.push_back(key);
  }
  kvclosefile(ctx, 0);
  if (result != 0 || list.empty()) return result;
  auto **array = static_cast<char **>(mcalloc(sizeof(char *) * (list.size() + 1)));
  std::memcpy(array, list.data(), sizeof(char *) * list.size());
  *keys = array;
  return 0;
}

const char *kvpasswordarg(const char *password, bool isfile, kvmemblkdesc *block, char *name, size_t size) {
  // Any password text, however long, travels as a memory stream: only F makes it a file
  // name (a long text read as a file name would open whatever file it happens to name).
  if (!password || isfile) return password;
  *block = kvmemblkdesc{const_cast<char *>(password), std::strlen(password), 0};
  kvsetupmemblk(block);
  std::snprintf(name, size, "mem:&%#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(block)));
  return name;
}

namespace {

const char *skip_space(const char *s) {
  if (!s) return nullptr;
  while (is_space(*s)) ++s;
  return *s ? s : nullptr;
}

// The main lock for one compilation; on every way out the listing when asked, then the
// release of the compilation state and of idle modules, then the lock.
struct Locked {
  Locked() { kv_dblock(); }
  ~Locked() {
    if (kvmcs.compflags & MCO_LISTING) dumpdico();
    endcompiler();
    kvcleanupdso();
    kv_dbunlock();
  }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
};

// One compilation with the lock held: steps 5 to 12. *onfatal follows the stages: the
// status a fatal message in the current one gives (the front end's, the code
// generator's, then the writers').
int compile_locked(kvexecctx *ctx, const kvcompopts &o, const char *source, const char *destination,
                   const char *comment, const char *password, const char *privkey, const char *pubkeys, int *onfatal) {
  std::string tag = kvtagtext(source) + o.tagwords;
  *onfatal = 1;
  if (parse(ctx, o.flags, source, parsemodel, o.hasbimprefix ? o.bimprefix.c_str() : nullptr,
            o.hasincprefix ? o.incprefix.c_str() : nullptr) != 0)
    return 1;
  if (o.flags & MCO_MSGTEMPLATE) {
    *onfatal = 3;
    std::string potname;
    if (kvoutname(destination, source, "pot", &potname) != 0) return 3;
    return writepot(ctx, potname.c_str(), source);
  }
  if (o.parseonly) return 0;
  *onfatal = 2;
  if (comp_model() != 0) return 2;
  if (kvmcs.nbwarnings > 0 && (kvmcs.compflags & MCF_WARNFAIL)) return 2;
  if (kvmcs.compflags & MCF_KEEPNAMES) tag += ",xbim";
  if (kvmcs.compflags & MCF_DYNONLY) tag += ",dyn";
  tag += std::string(",mc") + KVMC_VERSION;
  if (kvmcs.compflags & MCF_PACKAGE) tag.insert(0, "PKG,");
  *onfatal = 3;
  char **keys = nullptr;
  if (readkeys(ctx, skip_space(pubkeys), &keys) != 0) return 3;
  std::string bimname;
  if (kvoutname(destination, source, "bim", &bimname) != 0) return 3;
  return bimout(bimname.c_str(), kvmcs.modelname, tag.c_str(), comment, skip_space(password), skip_space(privkey),
                keys);
}

}  // namespace

extern "C" {

KAVRI_EXPORT int kvcompmod(kvexecctx *ctx, const char *options, const char *source, const char *destination,
                           const char *comment, const char *password, const char *privkey, const char *pubkeys) {
  int onfatal = 3;
  try {
    const kvcompopts o = kvreadopts(options);
    if (!o.unknown.empty()) kverror(ctx, KVMSG_38_UNKNOWN_COMPILER_FLAG_IGNORED, o.unknown.c_str());
    kvmemblkdesc pwdblock{};
    char pwdstream[64];
    password = kvpasswordarg(password, o.pwdfile, &pwdblock, pwdstream, sizeof pwdstream);
    const Locked scope;
    return compile_locked(ctx, o, source, destination, comment, password, privkey, pubkeys, &onfatal);
  } catch (const mcfatal &) {
    return onfatal;  // printed with its number; the lock and the compilation state are released
  } catch (...) {
    return 3;
  }
}

KAVRI_EXPORT int KVDAcompmod(const char *options, const char *source, const char *destination, const char *comment) {
  return kvcompmod(nullptr, options, source, destination, comment, nullptr, nullptr, nullptr);
}

KAVRI_EXPORT int KVDAcompmodsec(const char *options, const char *source, const char *destination, const char *comment,
                                const char *password, const char *privkey, const char *pubkeys) {
  return kvcompmod(nullptr, options, source, destination, comment, password, privkey, pubkeys);
}

KAVRI_EXPORT int KVDAexecmod(const char *options, const char *source, const char *parameters, int *returned,
                             kvmodel **out) {
  kvmemblkdesc memfile{};
  char name[64];
  std::snprintf(name, sizeof name, "mem:&%#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&memfile)));
  const int compiled = kvcompmod(nullptr, options, source, name, nullptr, nullptr, nullptr, nullptr);
  if (compiled != 0) return -compiled;
  if (kvreadopts(options).parseonly) return 0;  // the parsed flags decide, not a letter anywhere
  kvmodel *model = KVDAloadmod(name, "*");
  kvfremove(nullptr, name);
  KVDAfreememblk(&memfile);
  if (!model) return -5;
  if (out) *out = model;
  const int status = KVDArunmod(model, returned, parameters);
  if (!out) KVDAunloadmod(model);
  return status;
}

}  // extern "C"
