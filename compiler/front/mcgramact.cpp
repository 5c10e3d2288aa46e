// Grammar actions of the program structure: the start and end of a parse, the model or
// package heading, the header statements (options, version, uses, namespaces), include,
// the separators and markers, and the list cells the other actions share.
#include <cstdint>
#include <cstring>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mckeywords.h"
#include "compiler/front/mclexer.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcsource.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"

namespace {

// Options word bits.
constexpr int OPT_NLENDS = 0x1;     // a newline may end a statement
constexpr int OPT_AUTOFINAL = 0x2;  // automatic finalisation
constexpr int OPT_FCTASPROC = 0x4;  // functions callable as procedures
constexpr int OPT_PKGPARAMS = 0x8;  // the package declares parameters

constexpr uint32_t REQ_FLAGS = 0xc00000c;  // public and requirements, for the block and its items

// Words of the `options` statement.
struct OptionWord {
  const char *word;
  int clear_options;
  int set_options;
  uint32_t set_flags;
};
constexpr OptionWord option_words[] = {
    {"explterm", OPT_NLENDS, 0, 0},       {"noimplicit", 0, 0, MCF_NOIMPLICIT}, {"keepassert", 0, 0, MCF_KEEPASSERT},
    {"noautofinal", OPT_AUTOFINAL, 0, 0}, {"xbim", 0, 0, MCF_KEEPNAMES},        {"fctasproc", 0, OPT_FCTASPROC, 0},
    {"tagpriv", 0, 0, MCF_QUALPRIV},      {"dynonly", 0, 0, MCF_DYNONLY},
};

// The comparison is exact, so case matters. A word changes only the bits in its own row: with
// options 0x3, `explterm` leaves 0x2. False means no row matched, and nothing was changed.
bool apply_option(const char *name) {
  for (const OptionWord &o : option_words) {
    if (std::strcmp(name, o.word) != 0) continue;
    // Clearing comes before setting, so a bit named in both masks would end up set.
    kvmcs.options = (kvmcs.options & ~o.clear_options) | o.set_options;
    kvmcs.compflags |= o.set_flags;
    return true;
  }
  return false;
}

// Climbs the `up` links to the outermost block, however deep the parse stands; null when no block
// is open.
kvmcblock *main_block() {
  kvmcblock *b = kvmcs.curblock;
  while (b && b->up) b = b->up;
  return b;
}

bool in_package() { return (kvmcs.compflags & MCF_PACKAGE) != 0; }

// E-173 for a statement outside a package, counted.
bool package_only() {
  if (in_package()) return true;
  comperror(MCMSG_173_STATEMENT_ALLOWED_PACKAGES_ONLY);
  counterror();
  return false;
}

}  // namespace

kvlstcell *gramcons(void *item, kvlstcell *list) { return lstcons(&kvmcs.pool, item, list); }
// The number itself is stored in the item pointer, not the address of one, so readers must cast it
// back and never dereference it.
kvlstcell *gramconsint(long value, kvlstcell *list) {
  return lstcons(&kvmcs.pool, reinterpret_cast<void *>(static_cast<intptr_t>(value)), list);
}
// A null item leaves the list as it was, so an action that yielded nothing puts no empty cell into
// it.
kvlstcell *gramkeep(void *item, kvlstcell *list) { return item ? gramcons(item, list) : list; }
kvlstcell *gramconcat(kvlstcell *front, kvlstcell *back) { return lstconcat(front, back); }

const char *symname(const kvhte *sym) { return sym ? sym->name : nullptr; }

void counterror() { ++kvmcs.nberrors; }

// With `count` zero the message is given but the error total stays, for callers that count the
// error themselves.
void expected_here(const char *what, int count) {
  comperror(MCMSG_168_EXPECTED_HERE, what);
  if (count) counterror();
}

void not_defined(kvhte *sym) {
  comperror(MCMSG_123_NOT_DEFINED, sym && sym->name ? sym->name : "");
  counterror();
}

// The dictionary is set up before either annotation set is registered.
void beginparse() {
  initdict();
  regmcannots(4);
  regdocannots();
}

// Finishes the main block, closes the sources and turns the counters into the result: 0 for
// success, 1 for failure. The counters are read last, so errors raised by the closing steps count
// too.
int endparse() {
  docmodel();
  regmcannots(5);
  kvmcblock *main = main_block();
  if (!in_package() && (kvmcs.options & OPT_AUTOFINAL)) {
    // The parameter statement is inserted rather than appended, while the evaluation below goes to
    // the end of the main block. Packages skip it even with automatic finalisation on.
    if (statnode *s = compsetparam("autofinal", mkexp_true())) insertstat_blk(s, main);
  }
  appendstat_blk(mkstat(nullptr, STA_EVAL), main);
  // An error can stop the parse inside an include, so every source still open is closed here.
  while (closeinclude() > 0) {
  }
  // Warnings alone fail the compilation only under MCF_WARNFAIL; with three warnings and no errors
  // the result is otherwise 0.
  bool failed = kvmcs.nberrors != 0 || kvmcs.nbfailed != 0 || annoterror() ||
                (kvmcs.nbwarnings > 0 && (kvmcs.compflags & MCF_WARNFAIL));
  return failed ? 1 : 0;
}

void model_named(const char *name) {
  // The model's own namespace has the empty name; namespace 0 has none (null), and an
  // interned empty text is null too, so the name is a text of its own.
  static const char empty_name[] = "";
  kvmcs.modelname = name;
  addtonss(nsregister(empty_name, 0));
}

// Besides registering the package namespace, this turns the name's symbol into a namespace symbol.
// Its value must then be the namespace record, because use_namespaces casts it to one after
// testing the type.
void package_named(kvhte *name) {
  kvmcs.modelname = name ? name->name : nullptr;
  kvmcs.compflags |= MCF_PACKAGE | MCF_QUALPRIV;
  int index = nsregister(kvmcs.modelname, MCNS_PACKAGE);
  addtonss(index);
  if (name) {
    name->type = MCK_NAMESPACE;
    name->value.ptr = nsrecord(index);
  }
}

void package_end() {
  if (kvmcs.options & OPT_PKGPARAMS) appendstat_blk(mksta_intcall(188, 1, mkexp_str(kvmcs.modelname)));
}

void header_done() { setlexmode(kvmcs.options & OPT_NLENDS); }
void lexmode_uses() { setlexmode(kvmcs.options & OPT_NLENDS); }
// The extra mode bit goes to the lexer only and is not kept in the options, so the modes passed by
// header_done and lexmode_uses do not carry it.
void lexmode_namespace() { setlexmode((kvmcs.options & OPT_NLENDS) | 2); }

const char *model_name_error() {
  comperror(MCMSG_162_NON_EMPTY_STRING_EXPECTED);
  counterror();
  return nullptr;
}

// Where a newline may end a statement, a missing separator is accepted silently. The message is
// not counted as an error here.
void semicolon_missing() {
  if (!(kvmcs.options & OPT_NLENDS)) comperror(MCMSG_166_MISSING_END_STATEMENT);
}

int srcline_mark() { return srcline_now(); }
void append_line_mark() { appendstat_blk(mksta_line(nullptr, srcline_now())); }

void apply_options(kvlstcell *names) {
  bool unknown = false;
  // Lists built by gramcons hold the newest item first, so reversing restores source order for the
  // options and their messages.
  for (kvlstcell *c = lstrev(names); c; c = c->next) {
    const char *word = symname(lstitem<kvhte>(c));
    if (word && apply_option(word)) continue;
    comperror(MCMSG_159_COMPILER_OPTION_UNKNOWN, word ? word : "");
    unknown = true;
  }
  // Each unknown word gets its own message, but the whole statement adds just one error.
  if (unknown) counterror();
}

kvlstcell *add_string(kvlstcell *list, const char *text) {
  // An interned empty text is null, so this catches "" as well as a missing string. The null
  // result replaces the list gathered so far.
  if (!text) {
    comperror(MCMSG_162_NON_EMPTY_STRING_EXPECTED);
    counterror();
    return nullptr;
  }
  return gramcons(const_cast<char *>(text), list);
}

void read_version_stmt() {
  int version = readversion();
  // Negative means the version could not be read. The value -1 in `modelversion` marks it as not
  // set, so the first valid statement wins and later ones get only a message.
  if (version < 0) {
    counterror();
  } else if (kvmcs.modelversion == -1) {
    kvmcs.modelversion = version;
  } else {
    comperror(MCMSG_121_STATEMENT_NO_EFFECT_SKIPPED);
  }
}

void include_file(const char *name) {
  if (openinclude(name ? name : "") != 0) counterror();
}

// Loads each package in source order; a failure is counted and the loop goes on, so one run
// reports every bad name.
void uses_packages(kvlstcell *names) {
  regmcannots(0);
  uint32_t saved = kvmcs.blkflags;
  // The flags must hold while the packages load, and the saved word is put back afterwards so that
  // later declarations do not inherit them.
  kvmcs.blkflags |= MCB_IMPORT | MCB_PUBLIC;
  for (kvlstcell *c = lstrev(names); c; c = c->next) {
    const char *name = lstitem<const char>(c);
    int status = loadpkgbim(name, 0, 0);
    if (status == -2) {
      // Status -2 falls back to opening the name as a library; only if that fails too is it an
      // error.
      if (!openlib(name, 0, LIBF_PUBLISHED)) counterror();
    } else if (status == -3) {
      compinterr(MCMSG_320_PACKAGE_NOT_FOUND, name);
      counterror();
    } else if (status != 0) {
      counterror();
    }
  }
  kvmcs.blkflags = saved;
}

// Unlike uses_packages there is no library fallback: -2 and -3 both mean the package was not
// found. MCB_IMPORT is not set either.
void import_packages(kvlstcell *names) {
  regmcannots(0);
  uint32_t saved = kvmcs.blkflags;
  kvmcs.blkflags |= MCB_PUBLIC;
  for (kvlstcell *c = lstrev(names); c; c = c->next) {
    const char *name = lstitem<const char>(c);
    int status = loadpkgbim(name, 0, 1);
    if (status == -2 || status == -3) compinterr(MCMSG_320_PACKAGE_NOT_FOUND, name);
    if (status != 0) counterror();
  }
  kvmcs.blkflags = saved;
}

void use_namespaces(kvlstcell *names, int search) {
  regmcannots(0);
  for (kvlstcell *c = lstrev(names); c; c = c->next) {
    auto *sym = lstitem<kvhte>(c);
    if (!sym) continue;
    if (nsusesym(sym) != 0) {
      counterror();
      continue;
    }
    // The type is tested before the cast because the value holds a namespace record only for
    // namespace symbols. Other symbols are used but not added to the search list.
    if (search && (sym->type & MCK_STRUCTMASK) == MCK_NAMESPACE &&
        addtonss(static_cast<kvmcns *>(sym->value.ptr)->index) != 0)
      counterror();
  }
}

void group_namespace(kvhte *ns, kvlstcell *names) {
  regmcannots(0);
  if (!package_only()) return;
  if (setnsgroup(ns, lstrev(names)) != 0) counterror();
}

void requirements_begin() {
  // The result is ignored on purpose of continuity: outside a package the error is counted, yet
  // the flags are still set so the block is parsed as usual.
  package_only();
  regmcannots(2);
  kvmcs.blkflags |= REQ_FLAGS;
}

void requirements_end() {
  // Clears the bits outright instead of restoring a saved word, so requirement blocks cannot nest.
  kvmcs.blkflags &= ~REQ_FLAGS;
  regmcannots(3);
}
