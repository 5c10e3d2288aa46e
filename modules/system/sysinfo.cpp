// Environment, system information, elapsed time, waits, the thread's last error and
// module parameters for models. The last error is a cell of this module per thread that
// holds errno values: the raw errno changes with every library call made between two
// routines, so only what the module itself (or setoserror) put there is read back. The
// cell is a thread-specific key rather than thread_local: a module's own TLS block goes
// with dlclose while other threads may still hold it.
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "kvmod_fcts.h"
#include "kvplat_sysinfo.h"
#include "kvplat_time.h"
#include "sysfileargs.h"
#include "sysmod.h"

namespace {

pthread_key_t errorkey;
bool haserrorkey = false;

constexpr int kAllButPid = 32767;
constexpr int kSleepStep = 1000;

// Runs one of the module's own routines on the stack (a constructor of texts).
int runroutine(kvexecctx *ctx, void *cv, int code) {
  for (int i = 0; i < kSysNbRoutines; ++i)
    if (kSysRoutines[i].code == code) return kSysRoutines[i].fct(ctx, cv);
  return KV_ST_UNKNOWN;
}

// A string result in place of nargs arguments, interned in the model.
int stringresult(kvexecctx *ctx, int nargs, const char *s) {
  return result(ctx, nargs, const_cast<char *>(kvmod_ni()->regstring(ctx, s ? s : "")));
}

// A string pushed by a routine without arguments.
int pushstring(kvexecctx *ctx, const char *s) {
  if (!kvmod_canpush(ctx, 1)) return KV_ST_NOSTACK;
  kvmod_pushptr(ctx, const_cast<char *>(s));
  return 0;
}

int sysinfotext(kvexecctx *ctx, int nargs, int fields) {
  try {
    return stringresult(ctx, nargs, kvplat::system_info_text(fields).c_str());
  } catch (const std::bad_alloc &) {
    return sysfail(ctx, "SYSTEM: Out of memory error.\n");
  }
}

// ---- Module parameters ----

// A name "module.parameter" (leading dots skipped) or a runtime parameter: the module
// (null for the runtime) and the parameter's name in lower case; false when the module
// is not loaded.
bool parametername(const char *name, kvdsorec **module, std::string &param) {
  while (*name == '.') ++name;
  const char *dot = std::strchr(name, '.');
  *module = nullptr;
  if (dot) {
    *module = kvmod_ni()->finddso(std::string(name, dot).c_str());
    if (!*module) return false;
    name = dot + 1;
  }
  param = name;
  for (char &ch : param)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return !param.empty();
}

// The routine code of the text constructor from a value of a parameter type.
int constructorof(int type) {
  switch (type & KV_TYP_BASEMASK) {
    case KV_TYP_INT:
      return 1302;
    case KV_TYP_REAL:
      return 1303;
    case KV_TYP_STRING:
      return 1301;
    case KV_TYP_BOOL:
      return 1304;
    default:
      return 0;
  }
}

int paramrefused(syscontext *c) {
  syssetoserror(EINVAL);
  c->status = 1;
  return 0;
}

int getparam(kvexecctx *ctx, syscontext *c, const char *name) {
  kvdsorec *module;
  std::string param;
  kvvalue value{};
  int type = 0;
  bool known;
  try {
    known = name && parametername(name, &module, param) &&
            kvmod_ni()->getparamval(ctx, module, param.c_str(), &type, &value) == 0;
  } catch (const std::bad_alloc &) {
    known = false;
  }
  const int constructor = known ? constructorof(type) : 0;
  if (constructor == 0) {
    paramrefused(c);
    return result(ctx, 1, nullptr);
  }
  c->status = 0;
  // The value takes the name's place and the constructor turns it into a text.
  kvslot &slot = *kvmod_top(ctx);
  std::memcpy(&slot, &value, sizeof value);
  return runroutine(ctx, c, constructor);
}

int setparam(kvexecctx *ctx, syscontext *c, const char *name, int kind, const void *value) {
  kvdsorec *module;
  std::string param;
  bool done;
  try {
    done = name && parametername(name, &module, param) &&
           kvmod_ni()->setparamstr(ctx, module, param.c_str(), kind, value) == 0;
  } catch (const std::bad_alloc &) {
    done = false;
  }
  if (!done) return paramrefused(c);
  c->status = 0;
  return 0;
}

}  // namespace

void sysoserrorstart() {
  if (!haserrorkey) haserrorkey = pthread_key_create(&errorkey, nullptr) == 0;
}
void sysoserrorend() {
  if (haserrorkey) pthread_key_delete(errorkey);
  haserrorkey = false;
}
// The code is the key's value itself: nothing to allocate or free per thread.
void syssetoserror(int code) {
  if (haserrorkey) pthread_setspecific(errorkey, reinterpret_cast<void *>(static_cast<intptr_t>(code)));
}
int sysgetoserror() {
  return haserrorkey ? static_cast<int>(reinterpret_cast<intptr_t>(pthread_getspecific(errorkey))) : 0;
}

namespace sysfiles {

// The status word the last routine that reports one left.
int getsysstat(kvexecctx *ctx, void *cv) {
  if (!kvmod_canpush(ctx, 1)) return KV_ST_NOSTACK;
  kvmod_pushint(ctx, sysc(cv)->status);
  return 0;
}

int gettime(kvexecctx *ctx, void *cv) {
  if (!kvmod_canpush(ctx, 1)) return KV_ST_NOSTACK;
  const auto elapsed = static_cast<uint64_t>(kvplat::monotonic_ns()) - sysc(cv)->startcounter;
  kvmod_pushreal(ctx, static_cast<double>(elapsed) / 1e9);
  return 0;
}

template <bool Text>
int getenv(kvexecctx *ctx, void *cv) {
  if (sysenvlocked()) return stringresult(ctx, 1, nullptr);
  const char *name = namearg(ctx, sysc(cv), 0, Text);
  return result(ctx, 1, const_cast<char *>(sysgetenvreg(ctx, sysc(cv), name)));
}
template int getenv<false>(kvexecctx *, void *);
template int getenv<true>(kvexecctx *, void *);

template <bool Text>
int setenv(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  if (sysenvlocked()) return setstatus(ctx, c, 2, -1);
  try {
    const char *name = namearg(ctx, c, 0, Text), *value = namearg(ctx, c, 1, Text);
    // Copied: a text's bytes stay where they are only until text memory moves.
    const std::string n(name ? name : ""), v(value ? value : "");
    return setstatus(ctx, c, 2, syssetenvpriv(ctx, c, n.c_str(), v.c_str()));
  } catch (const std::bad_alloc &) {
    return sysfail(ctx, "SYSTEM: Out of memory error.\n");
  }
}
template int setenv<false>(kvexecctx *, void *);
template int setenv<true>(kvexecctx *, void *);

int getsysinfo(kvexecctx *ctx, void *) { return sysinfotext(ctx, 1, argint(ctx, 0)); }
int getsysinfoall(kvexecctx *ctx, void *) {
  if (!kvmod_canpush(ctx, 1)) return KV_ST_NOSTACK;
  kvmod_pushptr(ctx, nullptr);
  return sysinfotext(ctx, 1, kAllButPid);
}

// Waits of a second or more are cut into seconds, each followed by the run's
// interruption check, so that a stopped run does not wait on.
int sleep(kvexecctx *ctx, void *) {
  int ms = kvmod_popint(ctx);
  if (ms < 1) return 0;
  for (; ms >= kSleepStep; ms -= kSleepStep) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSleepStep));
    if (kvmod_ni()->chkinterrupt(ctx) != 0) return 0;
  }
  if (ms >= 1) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}

int getpathsep(kvexecctx *ctx, void *cv) { return pushstring(ctx, sysc(cv)->pathsep); }
int getdirsep(kvexecctx *ctx, void *cv) { return pushstring(ctx, sysc(cv)->dirsep); }

int setoserror(kvexecctx *ctx, void *cv) {
  const int code = argint(ctx, 0);
  syssetoserror(code);
  return setstatus(ctx, sysc(cv), 1, code != 0 ? 1 : 0);
}
int getoserror(kvexecctx *ctx, void *) {
  if (!kvmod_canpush(ctx, 1)) return KV_ST_NOSTACK;
  kvmod_pushint(ctx, sysgetoserror());
  return 0;
}

int getoserrmsg(kvexecctx *ctx, void *cv) {
  const int code = argint(ctx, 0);
  if (code == 0) return result(ctx, 1, nullptr);
  char buf[1024] = "";
  // A code the system has no message for gives an empty text, not "Unknown error".
  const char *msg = strerrordesc_np(code) ? strerror_r(code, buf, sizeof buf) : "";
  size_t n = std::strlen(msg);
  while (n > 0 && (msg[n - 1] == ' ' || (msg[n - 1] >= '\t' && msg[n - 1] <= '\r'))) --n;
  return made(ctx, 1, txtfrom(ctx, sysc(cv), msg, static_cast<int>(n), -1));
}

template <bool Text>
int getdsoparam(kvexecctx *ctx, void *cv) {
  try {
    const char *name = namearg(ctx, sysc(cv), 0, Text);
    const std::string copy(name ? name : "");
    return getparam(ctx, sysc(cv), name ? copy.c_str() : nullptr);
  } catch (const std::bad_alloc &) {
    return sysfail(ctx, "SYSTEM: Out of memory error.\n");
  }
}
template int getdsoparam<false>(kvexecctx *, void *);
template int getdsoparam<true>(kvexecctx *, void *);

template <bool NameText, int Kind, bool ValueText>
int setdsoparam(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  try {
    const char *name = namearg(ctx, c, 0, NameText);
    const std::string n(name ? name : "");
    kvslot &value = kvmod_top(ctx)[-1];
    int st;
    if (Kind == KV_TYP_STRING) {
      // Copied: setting one of this module's parameters may move text memory.
      const char *s = ValueText ? txtread(c, argtext(ctx, 1)) : argstr(ctx, 1);
      const std::string v(s ? s : "");
      st = setparam(ctx, c, name ? n.c_str() : nullptr, Kind, v.c_str());
    } else if (Kind == KV_TYP_INT) {
      const int i = static_cast<int32_t>(value.i);
      st = setparam(ctx, c, name ? n.c_str() : nullptr, Kind, &i);
    } else {
      st = setparam(ctx, c, name ? n.c_str() : nullptr, Kind, &value.r);
    }
    return st != 0 ? st : done(ctx, 2);
  } catch (const std::bad_alloc &) {
    return sysfail(ctx, "SYSTEM: Out of memory error.\n");
  }
}
template int setdsoparam<false, KV_TYP_STRING, true>(kvexecctx *, void *);
template int setdsoparam<true, KV_TYP_STRING, true>(kvexecctx *, void *);
template int setdsoparam<false, KV_TYP_STRING, false>(kvexecctx *, void *);
template int setdsoparam<true, KV_TYP_STRING, false>(kvexecctx *, void *);
template int setdsoparam<false, KV_TYP_INT, false>(kvexecctx *, void *);
template int setdsoparam<true, KV_TYP_INT, false>(kvexecctx *, void *);
template int setdsoparam<false, KV_TYP_REAL, false>(kvexecctx *, void *);
template int setdsoparam<true, KV_TYP_REAL, false>(kvexecctx *, void *);

}  // namespace sysfiles
