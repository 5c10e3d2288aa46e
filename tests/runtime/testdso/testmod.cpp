// A module for the module manager's tests, built several times under different names
// and settings (TM_NAME, TM_IFVERSION, TM_VERSION, TM_RESTRICT, TM_UNLOADMODE, TM_NOINIT, TM_DEPS).
// It counts what the runtime calls in it, readable through its published table.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "kvda_ni.h"
#include "kvmod_ni.h"
#include "kvmod_table.h"

#define TM_CAT2(a, b) a##b
#define TM_CAT(a, b) TM_CAT2(a, b)
#define TM_STR2(a) #a
#define TM_STR(a) TM_STR2(a)
#define TM_TEXT TM_STR(TM_NAME)

namespace {

const kvnitable *ni = nullptr;

// Counters the tests read through service 5: resets, frees, end-of-run calls, last
// parameter set {number, value}, named objects, unload calls; words made and deleted,
// and the words still alive when a per-run context was freed.
struct Counters {
  int created, freed, endruns, lastpar, lastval, named, unloads;
  int wordsmade, wordsdeleted, wordsleft;
};
Counters counters;

struct ModCtx {
  int params[3];
};
ModCtx modctx;

// Routine 0: reads parameter number on top; routine 1: sets it from the value below.
int getparam(kvexecctx *ctx, void *m) {
  kvmod_top(ctx)->i = static_cast<ModCtx *>(m)->params[kvmod_top(ctx)->i];
  return 0;
}
int setparam(kvexecctx *ctx, void *m) {
  const int number = static_cast<int>(kvmod_top(ctx)->i);
  counters.lastpar = number;
  counters.lastval = static_cast<int32_t>(kvmod_top(ctx)[-1].i);
  static_cast<ModCtx *>(m)->params[number] = counters.lastval;
  kvmod_top(ctx) -= 2;
  return 0;
}
int answer(kvexecctx *ctx, void *) {
  (++kvmod_top(ctx))->i = 42;
  return 0;
}
// Calls routine code 5 of its own module through native-interface slots 61 and 2.
int calls_slot(kvexecctx *ctx, void *) { return ni->calldsofct(ctx, ni->finddso(TM_TEXT), 5); }

// identint(name, flags): the integer value of an identifier seen from the calling routine
// (native-interface slot 96), -1 when it is unknown or not an integer.
int identint(kvexecctx *ctx, void *) {
  const auto *name = static_cast<const char *>(kvmod_top(ctx)->p);
  const int flags = static_cast<int>(kvmod_top(ctx)[-1].i);
  kvvalue v{};
  const int kind = ni->findidentopt(ctx, name ? name : "", &v, flags);
  --kvmod_top(ctx);
  kvmod_top(ctx)->i = kind != 0 && (kind & 0xfff) == 1 ? ((flags & 2) ? *static_cast<int *>(v.p) : v.i) : -1;
  return 0;
}

// wordnames: the names of the named "word" objects (slot 112), each followed by a blank.
int wordnames(kvexecctx *ctx, void *) {
  std::string names;
  const int code = ni->findtypecode(ctx, "word");
  kventcallback collect[1] = {[](kvexecctx *, void *data, int, void *, const char *name) {
    *static_cast<std::string *>(data) += std::string(name) + " ";
    return 0;
  }};
  void *data[1] = {&names};
  const int st = ni->foreachent(ctx, 1, &code, nullptr, collect, data);
  (++kvmod_top(ctx))->p = const_cast<char *>(ni->regstring(ctx, st == 0 ? names.c_str() : "failed"));
  return 0;
}

int findparam(const char *name, int *flags, int, kvexecctx *, void *) {
  static const char *const names[] = {"alpha", "beta", "fixed"};
  for (int i = 0; i < 3; ++i)
    if (std::strcmp(names[i], name) == 0) {
      *flags = 1 | KVDSO_PAR_READ | (i < 2 ? KVDSO_PAR_WRITE : 0);
      return i;
    }
  return -1;
}

// "word": a short text of its own, read from and written as text; "bad" cannot be read.
// Asked for the end of the data it used, it reads one blank-free word; given a raw record
// (and only then), it copies the word the record points to. The runtime deletes every
// word it holds at model reset, before the module's context goes: one still alive then
// is counted and left to the leak checker.
struct Word {
  char text[24];
};
std::set<Word *> words;
Word *newword(const Word &from) {
  auto *w = new Word(from);
  words.insert(w);
  ++counters.wordsmade;
  return w;
}
void *wordcreate(kvexecctx *, void *, void *obj, int info) {
  const int mode = info & KVDSO_MODE_MASK;
  if (mode == 0) return obj ? obj : newword(Word{});
  return newword(obj ? *static_cast<Word *>(obj) : Word{});  // a copy, plain or constant
}
void worddelete(kvexecctx *, void *, void *obj, int) {
  words.erase(static_cast<Word *>(obj));
  delete static_cast<Word *>(obj);
  ++counters.wordsdeleted;
}
int wordtostring(kvexecctx *, void *, void *obj, char *buf, int size, int) {
  const char *text = static_cast<Word *>(obj)->text;
  const int n = static_cast<int>(std::strlen(text));
  if (size > n) std::memcpy(buf, text, static_cast<size_t>(n) + 1);
  return n;
}
int wordfromstring(kvexecctx *, void *, void *obj, const char *text, int info, const char **end) {
  auto *w = static_cast<Word *>(obj);
  if (info & KVDSO_MODE_RAWRECORD) {  // a copy of the word whose address follows "raw"
    const Word *source;
    std::memcpy(&source, text + 8, sizeof source);
    if (w) *w = source ? *source : Word{};
    if (end) *end = nullptr;
    return w ? 0 : 1;
  }
  const bool oneword = (info & KVDSO_MODE_REPORTEND) != 0;
  const size_t n = oneword ? std::strcspn(text, " ") : std::strlen(text);
  if (!w || std::strcmp(text, "bad") == 0 || n >= sizeof w->text) return 1;
  std::memcpy(w->text, text, n);
  w->text[n] = '\0';
  if (oneword && end) *end = text + n;
  return 0;
}
int wordcopy(kvexecctx *, void *, void *dst, void *src, int) {
  *static_cast<Word *>(dst) = src ? *static_cast<Word *>(src) : Word{};
  return 0;
}

// "pair": two integers made by mkpair(i, j), usable as the index of an array over two
// ranges (service 20): its tuple is the two values; an array of another dimension count
// has no cell for it. Counted by the runtime, freed by its delete.
struct Pair {
  int v[2];
};
void *paircreate(kvexecctx *, void *, void *obj, int info) {
  if ((info & KVDSO_MODE_MASK) == KVDSO_MODE_NEW && obj) return obj;
  return obj ? new Pair(*static_cast<Pair *>(obj)) : new Pair{};
}
void pairdelete(kvexecctx *, void *, void *obj, int) { delete static_cast<Pair *>(obj); }
int pairtostring(kvexecctx *, void *, void *obj, char *buf, int size, int) {
  const Pair *p = static_cast<Pair *>(obj);
  return std::snprintf(buf, static_cast<size_t>(size), "(%d,%d)", p ? p->v[0] : 0, p ? p->v[1] : 0);
}
int paircopy(kvexecctx *, void *, void *dst, void *src, int) {
  *static_cast<Pair *>(dst) = src ? *static_cast<Pair *>(src) : Pair{};
  return 0;
}
int makepair(kvexecctx *ctx, void *) {
  const int i = static_cast<int>(kvmod_top(ctx)->i), j = static_cast<int>(kvmod_top(ctx)[-1].i);
  (--kvmod_top(ctx))->p = new Pair{{i, j}};
  return 0;
}
int pairindex(kvexecctx *, void *, void *obj, int, kvarray *array, int *tuple, int) {
  if (ni->getarrdim(array) != 2) return 1;
  tuple[0] = static_cast<Pair *>(obj)->v[0];
  tuple[1] = static_cast<Pair *>(obj)->v[1];
  return 0;
}

// Each creation ("+name") and release ("-name") of a per-run context is appended to the
// environment variable TMORDER when it is set, so a test sees the order across modules.
void log_order(bool release) {
  if (const char *order = std::getenv("TMORDER")) {
    std::string next = std::string(order) + (release ? "-" : "+") + TM_TEXT + " ";
    setenv("TMORDER", next.c_str(), 1);
  }
}

void *reset(kvexecctx *, void *m, int) {
  log_order(m != nullptr);
  if (m) {
    counters.wordsleft += static_cast<int>(words.size());
    words.clear();
    ++counters.freed;
    return nullptr;
  }
  ++counters.created;
  modctx = ModCtx{{0, 0, 7}};
  return &modctx;
}

void endrun(kvexecctx *, void *, int) { ++counters.endruns; }
// Memory of the per-run context (service 19): a fixed 1234 bytes.
int64_t memuse(kvexecctx *, void *, int, void *) { return 1234; }
void unload() { ++counters.unloads; }
[[maybe_unused]] int restrict_ok(int) { return 0; }

void *create(kvexecctx *, void *, void *obj, int info) {
  if ((info & KVDSO_MODE_MASK) == KVDSO_MODE_NAMED) {
    ++counters.named;
    return obj;
  }
  return obj ? obj : &counters;
}
void del(kvexecctx *, void *, void *, int) {}

kvdsofct fcts[] = {
    {nullptr, 0, 1, 1, "i", getparam},      {nullptr, 1, 0, 2, "ii", setparam},
    {"answer", 5, 1, 0, "", answer},        {"twice", 6, 2, 1, "r", answer},
    {"twice", 6, 2, 1, "i", answer},        {"", 7, 0, 0, "", answer},
    {"callseven", 9, 1, 0, "", calls_slot}, {"identint", 10, 1, 2, "si", identint},
    {"wordnames", 11, 3, 0, "", wordnames}, {"mkpair", 12, 0xfff, 2, "pair:ii", makepair},
};
kvdsotype types[] = {
    {"thing", 1, KVDSO_TF_NAMED, create, del, nullptr, nullptr, nullptr, nullptr},
    {"plain", 2, KVDSO_TF_COPYAPPEND, create, del, nullptr, nullptr, nullptr, nullptr},
    {"word", 3, 0, wordcreate, worddelete, wordtostring, wordfromstring, wordcopy, nullptr},
    // Problem extensions: default components of problems, the second a group of the third.
    {"mpproblem.ext", 4, KVDSO_TF_PROBEXT, create, del, nullptr, nullptr, nullptr, nullptr},
    {"mpproblem.grp", 5, KVDSO_TF_PROBEXT, create, del, nullptr, nullptr, nullptr, nullptr},
    {"mpproblem.grp.sub", 6, KVDSO_TF_PROBEXT, create, del, nullptr, nullptr, nullptr, nullptr},
    {"pair", 7, KVDSO_TF_ARRINDEX, paircreate, pairdelete, pairtostring, nullptr, paircopy, nullptr},
};
double pi = 3.5;
kvdsoconst consts[] = {
    {"ONE", 1, reinterpret_cast<void *>(1)},
    {"PI", 2, &pi},
    {"WORD", 3, const_cast<char *>("word")},
};
[[maybe_unused]] const char *deps[] = {"kvother", "kvthird", nullptr};
const char *annotations[] = {"doc.z", "last", "doc.a", "first", "other", "x", nullptr};

kvdsosvc svcs[] = {
    kvmod_svc_findparam(findparam),
    kvmod_svc_reset(reset),
    kvmod_svc_unload(unload),
    kvmod_svc_interface(&counters),
#if TM_DEPS
    kvmod_svc_deplist(deps),
#endif
    kvmod_svc_endrun(endrun),
    kvmod_svc_memuse(memuse),
#if TM_RESTRICT
    kvmod_svc_restrict(restrict_ok),
#endif
    kvmod_svc_annotations(annotations),
    kvmod_svc_info("test module"),
    kvmod_svc_unloadmode(TM_UNLOADMODE),
    kvmod_svc_arrindex(pairindex),
    {KVDSO_SVC_INTERFACE, nullptr},  // a later entry of a code never wins
};

// Unused in the variant without an entry point.
[[maybe_unused]] kvdsointer table = {3,
                                     consts,
                                     sizeof fcts / sizeof fcts[0],
                                     fcts,
                                     sizeof types / sizeof types[0],
                                     types,
                                     sizeof svcs / sizeof svcs[0],
                                     svcs};

}  // namespace

#ifndef TM_NOINIT
extern "C" __attribute__((visibility("default"))) int TM_CAT(TM_NAME, _init)(const void *const *nitable, int *ifversion,
                                                                             int *version, kvdsointer **out) {
  ni = kvni_table(nitable);
  *ifversion = TM_IFVERSION;
  *version = TM_VERSION;
  *out = &table;
  return 0;
}
#endif
