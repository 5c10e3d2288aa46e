// Documentation annotations: the "doc." names, the chapter/section outline with its
// generated identifiers, and the texts generated for documentation tools when
// documentation is requested (routine syntaxes, entity types, constant values, type
// definitions, control-parameter types, the model's name and version).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/front/mcannot.h"
#include "compiler/front/mcbuild.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "compiler/front/mctypes.h"

namespace {

// Every generator here depends on the one docstate record that regdocannots creates and hangs on
// kvmcs.docstate; until then ds() is null and they return without doing anything. While
// annotations are read, docannothdl moves the outline forward and keeps the current part and
// location. As declarations complete, docroutine, docentity, doctypedef and docconst build a text
// for their symbol and attach it with annotsym, adding the current location in most cases. Type
// texts come from doctypename and sigtype, which reach each other through appendtype and
// docsigtext so that nested types spell out fully.
struct docstate {
  uint32_t flags;  // bit 0: generation on; bit 1: the routine has an explicit doc.syntax
  // The three counters start again from the left: a new chapter zeroes section and subsection, a
  // new section zeroes subsection. Zero means that no such part is open, which is how docannothdl
  // detects a section without a chapter.
  int chapter;
  int section;
  int subsection;
  std::string *prefix;  // doc.id + "_"
  // The id of the newest part. It differs from curloc only after doc.relocate, which moves where
  // entities are documented without opening a part.
  std::string *curid;
  std::string *curloc;
  const char *syntaxname;
};

docstate *ds() { return static_cast<docstate *>(kvmcs.docstate); }
bool generating() { return ds() && (ds()->flags & 1); }

// One row gives several names the same policy. Rows with outline set get docannothdl as their
// handler, the others get none.
struct docdef {
  const char *names;  // blank separated
  const char *definition;
  bool outline;
};
// Adjacent literals are joined by the compiler, so a list continued on the next line needs the
// blank at the end of its piece, or two names would run together. The "doc._" names of the last
// row end in a dot because newpart and docannothdl append a part id to them.
constexpr docdef kDocDefs[] = {
    {"doc.version doc.name doc.date", "global,first", false},
    {"doc.ispkg", "boolean,global,first", false},
    {"doc.chapter doc.id doc.shorttitle doc.section doc.subsection doc.p doc.autogen doc.relocate doc.location "
     "doc.include",
     "global", true},
    {"doc.xmlheader doc.xmlroot doc.title doc.subtitle", "global", false},
    {"doc.annotcat", "global,merge", false},
    {"doc.annotloc", "global,last", false},
    {"doc.annot.descr doc.annot.default doc.annot.value doc.annot.info doc.annot.related doc.annot.type "
     "doc.annot.deprecated",
     "global,multi", false},
    {"doc.cparamloc", "global,last", false},
    {"doc.cparam.descr doc.cparam.default doc.cparam.value doc.cparam.info doc.cparam.related doc.cparam.affects "
     "doc.cparam.setby doc.cparam.type doc.cparam.deprecated",
     "global,multi", false},
    {"doc.syntax doc.param doc.paramval doc.recfldtype doc.recflddescr doc.recfldval doc.info doc.value doc.err "
     "doc.example",
     "specific,multi", false},
    {"doc.default doc.type doc.typedef doc.const doc.loc doc.return doc.setby doc.descr doc.shortdescr doc.related "
     "doc.group doc.deprecated",
     "specific,first", false},
    {"doc.ignore doc.reqmt", "specific,first,boolean", false},
    {"doc._chs. doc._ses. doc._sus. doc._pps. doc._tls. doc._ids. doc._sts. doc._inc. doc.ext.", "", false},
};

// A generated name's definition: never published with a package's definitions, the
// documentation tools read the values themselves.
void defgenerated(const std::string &name, const char *definition) {
  // The mark is set only when defannot returns 0; after any other result the name is left as it
  // is.
  if (defannot(name.c_str(), definition, nullptr) == 0) setannot(name.c_str(), "unpublish");
}

// A generated global name: defined with its policy, then given its value.
void outline(const std::string &name, const char *definition, const std::string &value) {
  defgenerated(name, definition);
  parseannotl(name.c_str(), value.c_str(), -1);
}

// Only leading blanks go. A trailing one stays, so "ab " is still refused where hasblank is
// tested.
std::string skipblanks(const char *v) {
  while (*v == ' ' || *v == '\t') ++v;
  return v;
}

bool hasblank(const std::string &s) { return s.find_first_of(" \t") != std::string::npos; }

void wrongvalue(const char *value, const char *name, const char *expect) {
  comperror(MCMSG_217_ANNOTATIONS_WRONG_VALUE_EXPECTING, value, name, mctr(expect));
}

// A new chapter, section or subsection: its id becomes current, its title is stored.
void newpart(const char *titlecat, const std::string &id, const char *title) {
  // The location follows the new part, which ends the effect of an earlier doc.relocate. The
  // paragraph name is defined here, before a doc.p has been seen.
  docstate *d = ds();
  *d->curid = id;
  *d->curloc = id;
  outline(std::string(titlecat) + id, "global,first", title);
  defgenerated("doc._pps." + id, "global,multi");
}

// Builds the id from the prefix and as many three-digit numbers as depth asks for: with prefix
// "abc_", chapter 2 and section 1 at depth 2 give "abc_002_001". The depth must be 1, 2 or 3,
// since no other value fills buf.
std::string partid(int a, int b, int c, int depth) {
  char buf[32];
  if (depth == 1) std::snprintf(buf, sizeof buf, "%03d", a);
  if (depth == 2) std::snprintf(buf, sizeof buf, "%03d_%03d", a, b);
  if (depth == 3) std::snprintf(buf, sizeof buf, "%03d_%03d_%03d", a, b, c);
  return *ds()->prefix + buf;
}

}  // namespace

// Must run before any annotation or declaration is documented. The flags and counters are not
// assigned here, so they start as mcnew leaves them.
void regdocannots() {
  auto *d = mcnew<docstate>();
  // The texts outlive no compilation: one compilation runs at a time, so they are
  // process-wide and reset here (pool records cannot own heap strings).
  static std::string prefix, curid, curloc;
  prefix.clear();
  curid.clear();
  curloc.clear();
  d->prefix = &prefix;
  d->curid = &curid;
  d->curloc = &curloc;
  d->syntaxname = mcintern("doc.syntax");
  kvmcs.docstate = d;
  for (const docdef &def : kDocDefs) {
    std::string names = def.names;
    // Cuts the list at single blanks. The last name has no blank after it, so its end is the end
    // of the string and p then steps past it, which stops the loop.
    for (size_t p = 0; p < names.size();) {
      size_t e = names.find(' ', p);
      if (e == std::string::npos) e = names.size();
      defannot(names.substr(p, e - p).c_str(), def.definition, def.outline ? docannothdl : nullptr);
      p = e + 1;
    }
  }
  setannot("doc.annot", "complete");
  setannot("doc.cparam", "complete");
  setannot("doc", "complete");
  // Bit 0 is what the generators test through generating(). Without MCF_DOC it is not set here,
  // but a doc.autogen that reaches docannothdl can still set it.
  if (kvmcs.compflags & MCF_DOC)
    d->flags |= 1;
  else
    setannot("doc", "disable");
}

// Called for the names of the outline row. The name must start with "doc.", because the first four
// characters are skipped unchecked.
void docannothdl(kvhte *, const char *name, const char *value) {
  docstate *d = ds();
  if (!d) return;
  std::string what = name + 4;  // after "doc."
  if (what == "autogen") {
    // An empty value counts as yes, as do exactly "true" and "enable"; any other text, "True"
    // included, turns generation off.
    bool on = !*value || std::strcmp(value, "true") == 0 || std::strcmp(value, "enable") == 0;
    d->flags = on ? d->flags | 1 : d->flags & ~1u;
  } else if (what == "id") {
    // doc.id has two meanings. Once a chapter is open it records an id for the current part;
    // before that it sets the prefix of all generated ids, so "my" makes the first chapter
    // "my_001". The prefix is therefore fixed from the first chapter on.
    if (d->chapter > 0) {
      outline("doc._ids." + *d->curid, "global,first", value);
      return;
    }
    std::string id = skipblanks(value);
    // The empty case has to come first, as the later tests read id[0].
    if (id.empty())
      wrongvalue(value, "doc.id", "non empty");
    else if (id.size() > 32)
      wrongvalue(value, "doc.id", "no more than 32 characters");
    else if (id[0] == '_' || (id[0] >= '0' && id[0] <= '9') || hasblank(id))
      wrongvalue(value, "doc.id", "non empty, not starting with '_' or a digit");
    else
      *d->prefix = id + "_";
  } else if (what == "chapter") {
    ++d->chapter;
    d->section = d->subsection = 0;
    newpart("doc._chs.", partid(d->chapter, 0, 0, 1), value);
  } else if (what == "section") {
    if (d->chapter == 0) return (void)comperror(MCMSG_218_ANNOTATIONS_MISSING_CHAPTER, "doc.section");
    ++d->section;
    d->subsection = 0;
    newpart("doc._ses.", partid(d->chapter, d->section, 0, 2), value);
  } else if (what == "subsection") {
    // Testing section alone is enough: it is zero before the first chapter and is zeroed again by
    // each new one.
    if (d->section == 0) return (void)comperror(MCMSG_218_ANNOTATIONS_MISSING_CHAPTER, "doc.subsection");
    ++d->subsection;
    newpart("doc._sus.", partid(d->chapter, d->section, d->subsection, 3), value);
  } else if (what == "p") {
    if (d->chapter == 0) return (void)comperror(MCMSG_218_ANNOTATIONS_MISSING_CHAPTER, "doc.paragraph");
    outline("doc._pps." + *d->curid, "global,multi", value);
  } else if (what == "shorttitle") {
    if (d->chapter == 0) return (void)comperror(MCMSG_218_ANNOTATIONS_MISSING_CHAPTER, "doc.shorttitle");
    // Filed under curloc, not curid, so after a doc.relocate the short title belongs to the place
    // relocated to.
    outline("doc._sts." + *d->curloc, "global", value);
  } else if (what == "location") {
    if (d->chapter == 0) return (void)comperror(MCMSG_218_ANNOTATIONS_MISSING_CHAPTER, "doc.location");
    std::string loc = skipblanks(value);
    // A leading digit is accepted here, unlike in doc.id, and the location is tied to the current
    // part by its id.
    if (loc.empty() || loc[0] == '_' || hasblank(loc))
      return wrongvalue(value, "doc.location", "non empty, no leading '_', no space");
    outline("doc._tls." + *d->curid, "global,merge", loc);
  } else if (what == "relocate") {
    // An empty value cancels the relocation and returns to the current part.
    if (!*value) {
      *d->curloc = *d->curid;
      return;
    }
    std::string loc = value;
    if (loc[0] == '_' || hasblank(loc)) return wrongvalue(value, "doc.relocate", "no leading '_', no space");
    *d->curloc = loc;
  } else if (what == "include") {
    // Before the first chapter the text goes under "000", a number no chapter receives because
    // counting starts at 1.
    outline("doc._inc." + (d->chapter > 0 ? *d->curid : std::string("000")), "global,multi", value);
  }
}

void docsyntaxcheck(int on) {
  docstate *d = ds();
  if (!generating()) return;
  // Looks among annotations still pending, so it has to be called before they are flushed, as
  // annotroutine does. The bit it leaves is consumed by the next docroutine.
  if (on && findpending(d->syntaxname, nullptr))
    d->flags |= 2;
  else
    d->flags &= ~2u;
}

namespace {

// Generated texts of one symbol: "doc.loc" with the current location when there is one.
void addloc(kvhte *sym) {
  // Reads ds() without a null test; callers have already passed generating().
  if (!ds()->curloc->empty()) annotsym(sym, "doc.loc", ds()->curloc->c_str(), -1);
}

void appendtype(std::string *out, uint32_t code, int named) {
  char buf[1024];
  // doctypename writes at pos, so each call gets its own buffer starting at 0 and the result is
  // then appended to the growing text.
  int pos = 0;
  doctypename(buf, sizeof buf, &pos, static_cast<int>(code), named);
  *out += buf;
}

// One type of a signature at *p (advanced past it) into out.
void sigtype(const char **p, std::string *out);

// An index is 'I' for a range, a set name between two '!' marks, or otherwise the type of the
// set's elements: "i" gives "set of integer".
void sigindex(const char **p, std::string *out) {
  if (**p == 'I') {
    *out += "range";
    ++*p;
  } else if (**p == '!') {
    const char *e = std::strchr(*p + 1, '!');
    // With no closing mark the rest of the string is taken as the name and *p stops on the
    // terminating null, never beyond it. The '|' names in sigtype are treated the same way.
    if (!e) e = *p + std::strlen(*p);
    out->append(*p + 1, e);
    *p = *e ? e + 1 : e;
  } else {
    *out += "set of ";
    sigtype(p, out);
  }
}

void sigtype(const char **p, std::string *out) {
  // The two tables run in parallel: the position of a letter selects its name, so an addition must
  // go at the same place in both. Capital E, L and A are handled before the lookup because a type
  // follows them, while the small letters stand alone.
  static const char *const letters = "irsSbvcuelafI*";
  static const char *const names[] = {"integer", "real", "string", "string", "boolean",    "mpvar", "linctr",
                                      "any",     "set",  "list",   "array",  "subroutine", "range", "..."};
  char c = **p;
  // At the end of the string nothing is consumed, which keeps *p on the null that ends the
  // callers' loops.
  if (!c) return;
  ++*p;
  if (c == '|') {
    const char *e = std::strchr(*p, '|');
    if (!e) e = *p + std::strlen(*p);
    out->append(*p, e);
    *p = *e ? e + 1 : e;
  } else if (c == '%') {
    // Takes at most three hexadecimal digits, and the fourth byte stays zero to end the string.
    // For example "%003" is code 3, printed as "string".
    char hex[4] = {0};
    for (int i = 0; i < 3 && **p; ++i) hex[i] = *(*p)++;
    appendtype(out, static_cast<uint32_t>(std::strtoul(hex, nullptr, 16)), 1);
  } else if (c == 'E' || c == 'L') {
    *out += c == 'E' ? "set of " : "list of ";
    sigtype(p, out);
  } else if (c == 'A') {
    *out += "array(";
    // Indices run up to the '.', then the element type follows: "AI!S!.r" gives "array(range,S) of
    // real". Each sigindex call consumes at least one character, so a missing '.' ends the loop at
    // the end of the string.
    for (bool first = true; **p && **p != '.'; first = false) {
      if (!first) *out += ",";
      sigindex(p, out);
    }
    if (**p == '.') ++*p;
    *out += ") of ";
    sigtype(p, out);
  } else if (const char *l = std::strchr(letters, c)) {
    *out += names[l - letters];
  } else if (c == '?') {
    *out += "?";
  } else {
    *out += c;
  }
}

}  // namespace

// Turns "ir" into "(integer,real)". For a null or empty signature it returns 0 and leaves buf
// untouched, so the caller must have put a valid string there.
int docsigtext(char *buf, int len, int *pos, const char *signature) {
  if (!signature || !*signature) return 0;
  std::string text = "(";
  for (const char *p = signature; *p;) {
    if (p != signature) text += ",";
    sigtype(&p, &text);
  }
  text += ")";
  return kvbufprintf(buf, len, pos, "%s", text.c_str());
}

// Only the low 12 bits of typecode count; codes 0 to 9 index the basic table. With named zero the
// structure is spelled out even if the type has a name, which doctypedef needs so that a
// definition does not merely repeat that name.
int doctypename(char *buf, int len, int *pos, int typecode, int named) {
  static const char *const basic[] = {"nil",   "integer", "real", "string", "boolean",
                                      "mpvar", "linctr",  "???",  "???",    "reference"};
  uint32_t code = static_cast<uint32_t>(typecode) & 0xfff;
  if (code < 10) return kvbufprintf(buf, len, pos, "%s", basic[code]);
  kvmctype *t = typerecof(code);
  if (!t) return kvbufprintf(buf, len, pos, "?");
  // Owners whose names begin with one of these characters are described by structure instead. So
  // is an owner with an empty name, because strchr also finds the terminating null.
  if (named && t->owner && t->owner->name && std::strchr("%&{@", t->owner->name[0]) == nullptr)
    return kvbufprintf(buf, len, pos, "%s", t->name ? t->name : t->owner->name);
  std::string text;
  // The low 12 bits of structure hold the element type, or the result type for a routine; the bits
  // under MCK_STRUCTMASK select the case.
  uint32_t elem = t->structure & 0xfff;
  switch (t->structure & MCK_STRUCTMASK) {
    case STRUCT_ARRAY:
      text += (t->structure & MCK_DYNAMIC) ? "dynamic array" : "array";
      // Without known index sets the text is just "array of" and the element type.
      if (t->count > 0 && t->w2.ndxsets) {
        text += "(";
        for (int i = 0; i < t->count; ++i) {
          if (i) text += ",";
          kvhte *s = t->w2.ndxsets[i];
          if (s && s->name)
            text += s->name;
          else
            text += "set of ?";
        }
        text += ") of ";
      } else {
        text += " of ";
      }
      appendtype(&text, elem, 1);
      break;
    case STRUCT_SET:
      if (elem == 0)
        text += "set";
      else {
        text += "set of ";
        appendtype(&text, elem, 1);
      }
      break;
    case STRUCT_LIST:
      if (elem == 0)
        text += "list";
      else {
        text += "list of ";
        appendtype(&text, elem, 1);
      }
      break;
    case STRUCT_UNION:
      // Joins the members, as in "integer or real"; a union without members reads "any".
      for (int i = 0; t->w1.members && i < t->count; ++i) {
        if (i) text += " or ";
        appendtype(&text, t->w1.members[i], 1);
      }
      if (text.empty()) text = "any";
      break;
    case MCT_PROCREF:
      // A result type of zero marks a procedure.
      text += elem ? "function" : "procedure";
      {
        char sig[1024];
        int p = 0;
        // docsigtext writes nothing for a routine without parameters, so the buffer has to be an
        // empty string beforehand.
        sig[0] = 0;
        docsigtext(sig, sizeof sig, &p, t->w1.signature);
        text += sig;
      }
      if (elem) {
        text += ":";
        appendtype(&text, elem, 1);
      }
      break;
    case STRUCT_RECORD:
      // docentity recognises an unnamed record by this "record#" prefix, so the two must change
      // together.
      text += "record#" + std::to_string(code);
      break;
    case STRUCT_PROBLEM: {
      int n = 0;
      for (kvlstcell *c = t->w1.components; c; c = c->next, ++n) {
        if (n) text += " and ";
        appendtype(&text, symtype(static_cast<kvhte *>(c->item)), 1);
      }
      if (n == 0) text = "mpproblem";
      break;
    }
    default: {
      char b[8];
      // Falls back to '%' and three hexadecimal digits, the same form sigtype reads in signatures.
      std::snprintf(b, sizeof b, "%%%03x", code);
      text += b;
    }
  }
  return kvbufprintf(buf, len, pos, "%s", text.c_str());
}

void docroutine(kvhte *sym, const char *name, int isreq) {
  docstate *d = ds();
  if (!generating() || !sym) return;
  // An explicit doc.syntax wins over the generated one. The bit serves one routine only and is
  // cleared here, so the next routine gets its own text.
  if (d->flags & 2) {
    d->flags &= ~2u;
    return;
  }
  kvmcproc *r = symstruct(sym) == STRUCT_ROUTINE ? procrec(sym) : nullptr;
  uint32_t result = symtype(sym);
  std::string text = result ? "function " : "procedure ";
  text += name ? name : (sym->name ? sym->name : "");
  bool varargs = (sym->type & MCK_DYNAMIC) != 0;
  // A routine without parameters is written without parentheses.
  if (r && (r->nbparams > 0 || varargs)) {
    text += "(";
    const char *p = r->signature ? r->signature : "";
    int i = 0;
    // A function's result local joins the list in front of its parameters once it is open.
    kvlstcell *first = r->params;
    // The signature describes parameters only, so this local is skipped; otherwise every type
    // would be printed against the wrong name. A procedure has no result, and its parameter called
    // "returned" is kept.
    if (result && first && lstitem<kvmclocal>(first) && lstitem<kvmclocal>(first)->name &&
        std::strcmp(lstitem<kvmclocal>(first)->name, "returned") == 0)
      first = first->next;
    // Names come from the parameter list and types from the signature, walked in step. Parameters
    // a and b with signature "ir" give "(a:integer, b:real)".
    for (kvlstcell *c = first; c; c = c->next, ++i) {
      if (i) text += ", ";
      auto *local = lstitem<kvmclocal>(c);
      text += local && local->name ? local->name : "";
      text += ":";
      if (*p == '*' || (varargs && !c->next)) {
        text += "...";
        continue;
      }
      sigtype(&p, &text);
    }
    // Variable arguments with no parameter list at all give "(...)".
    if (!r->params && varargs) text += "...";
    text += ")";
  }
  if (result) {
    text += ":";
    appendtype(&text, result, 1);
  }
  // A text of 4096 characters or more is dropped whole, never cut, and the routine then gets none
  // of the annotations below.
  if (text.size() >= 4096) return;
  annotsym(sym, "doc.syntax", text.c_str(), -1);
  if (isreq) annotsym(sym, "doc.reqmt", "true", -1);
  addloc(sym);
}

namespace {

// One "doc.recfldtype" per named field of a record type: its name, a blank and its type.
// Private fields only in debug compilations of models.
void recordfields(kvhte *sym, const kvmctype *t) {
  const bool showprivate = (kvmcs.compflags & MCF_DEBUG) && !(kvmcs.compflags & MCF_PACKAGE);
  kvlstcell *names = t->w1.fieldnames;
  // The number of fields is in the low 16 bits of count. Names and types are parallel, and both
  // advance in the loop header so that a skipped field does not shift the types of those after it.
  for (int i = 0; names && i < (t->count & 0xffff); ++i, names = names->next) {
    auto *field = lstitem<const char>(names);
    uint32_t type = t->w2.fieldtypes ? t->w2.fieldtypes[i] : 0;
    if (!field || !*field || std::strcmp(field, ".") == 0) continue;
    if ((type & MCK_SCOPEMASK) == MCK_PRIVATE && !showprivate) continue;
    std::string text = std::string(field) + " ";
    appendtype(&text, type & MCK_TYPEMASK, 1);
    annotsym(sym, "doc.recfldtype", text.c_str(), -1);
  }
}

const kvmctype *recordtype(uint32_t code) {
  const kvmctype *t = typerecof(code);
  return t && (t->structure & MCK_STRUCTMASK) == STRUCT_RECORD ? t : nullptr;
}

}  // namespace

void docentity(kvhte *sym, const char *, int isreq) {
  if (!generating() || !sym) return;
  std::string text;
  appendtype(&text, symtype(sym), 1);
  // A named record prints its name and so is not expanded; only an unnamed one starts with
  // "record#" plus at least one digit, hence the 8. recordtype then checks the type itself, since
  // a union could also begin that way, as in "record#12 or integer".
  const kvmctype *record = text.size() >= 8 && text.rfind("record#", 0) == 0 ? recordtype(symtype(sym)) : nullptr;
  annotsym(sym, "doc.type", record ? "record" : text.c_str(), -1);
  if (record) recordfields(sym, record);
  if (isreq) annotsym(sym, "doc.reqmt", "true", -1);
  addloc(sym);
}

void doctypedef(kvhte *sym, const char *) {
  if (!generating() || !sym) return;
  uint32_t code = symtype(sym);
  // Records are tested first, by type and not by text, because here the fields are listed even
  // though the record has a name.
  if (const kvmctype *t = recordtype(code)) {
    annotsym(sym, "doc.typedef", "record", -1);
    recordfields(sym, t);
  } else {
    std::string text;
    appendtype(&text, code, 0);
    annotsym(sym, "doc.typedef", text.c_str(), -1);
  }
  addloc(sym);
}

namespace {

// A scalar constant's text; quoted strings inside sets and lists.
bool scalartext(const exprnode *e, bool quoted, std::string *out) {
  // On false nothing has been added to out, so the caller can go on to try other forms.
  if (expgroup(e) != EXP_CONST || expstruct(e) != EXS_SCALAR) return false;
  char b[64];
  switch (exptype(e)) {
    case EXT_INT:
      std::snprintf(b, sizeof b, "%d", static_cast<int32_t>(e->aux));
      break;
    case EXT_REAL:
      // %g keeps six significant digits: 1234567.0 is written 1.23457e+06.
      std::snprintf(b, sizeof b, "%g", e->f[0].r);
      break;
    case EXT_BOOL:
      std::snprintf(b, sizeof b, "%s", e->aux ? "true" : "false");
      break;
    // Strings are added directly and not through b, whose 64 bytes could not hold a long one. A
    // null pointer counts as an empty string.
    case EXT_STRING:
      *out += quoted ? "'" + std::string(e->f[0].s ? e->f[0].s : "") + "'" : std::string(e->f[0].s ? e->f[0].s : "");
      return true;
    default:
      return false;
  }
  *out += b;
  return true;
}

// Elements of a set or list constant in order, within 256 characters: an element that
// does not fit ends the text with "...". Sets keep their elements ascending; list
// constants hold their last element first.
std::string elementstext(const exprnode *value) {
  bool set = expstruct(value) == EXS_SET;
  std::vector<const exprnode *> items;
  for (kvlstcell *c = value->f[0].l; c; c = c->next) items.push_back(lstitem<exprnode>(c));
  if (!set) std::reverse(items.begin(), items.end());
  std::string text = set ? "{" : "[";
  bool first = true;
  for (const exprnode *item : items) {
    std::string one;
    // Elements that are not scalar constants are left out without a trace in the text.
    if (!item || !scalartext(item, true, &one)) continue;
    // The 2 leaves room for a comma and the closing bracket. With 250 characters so far, an
    // element of 4 still fits and one of 5 ends the text.
    if (text.size() + one.size() + 2 > 256) return text + "...";
    if (!first) text += ",";
    text += one;
    first = false;
  }
  return text + (set ? "}" : "]");
}

}  // namespace

void docconst(kvhte *sym, const char *name, exprnode *value) {
  if (!generating() || !sym) return;
  // A constant set, list or range the tree builders named: the constant it holds.
  if (value) value = cstvalueof(value);
  std::string text;
  // A scalar has filled text by now and skips the block. A value that is not a constant skips it
  // too, and is recorded with an empty text.
  if (value && !scalartext(value, false, &text) && expgroup(value) == EXP_CONST) {
    uint32_t s = expstruct(value);
    if (s == EXS_SET || s == EXS_LIST) {
      text = elementstext(value);
    } else if (s == EXS_RANGE && value->f[0].l && value->f[0].l->next) {
      // A range keeps its upper bound first, so 1..10 is held as 10, 1 and has to be read in
      // reverse.
      const auto *hi = lstitem<exprnode>(value->f[0].l), *lo = lstitem<exprnode>(value->f[0].l->next);
      if (exptype(lo) == EXT_INT && exptype(hi) == EXT_INT && expgroup(lo) == EXP_CONST && expgroup(hi) == EXP_CONST)
        text = std::to_string(static_cast<int32_t>(lo->aux)) + ".." + std::to_string(static_cast<int32_t>(hi->aux));
    }
  }
  annotsym(sym, name, text.c_str(), -1);  // "doc.const", or "doc.default" for a model parameter
}

void doccparam(const char *name, int type) {
  if (!generating() || !name) return;
  // A control parameter is documented by a global annotation, so its name has to be part of the
  // text: "N integer" for type 1.
  std::string text = std::string(name) + " ";
  appendtype(&text, static_cast<uint32_t>(type), 1);
  parseannotl("doc.cparam.type", text.c_str(), -1);
}

void docmodel() {
  if (generating()) {
    char v[48];
    int version = kvmcs.modelversion < 0 ? 0 : kvmcs.modelversion;
    // The version packs three numbers in thousands: 1002003 becomes "1.2.3". A negative version
    // was turned into 0 above and gives "0.0.0".
    std::snprintf(v, sizeof v, "%d.%d.%d", version / 1000000, version / 1000 % 1000, version % 1000);
    parseannotl("doc.version", v, -1);
    if (kvmcs.modelname) parseannotl("doc.name", kvmcs.modelname, -1);
    if (kvmcs.compflags & MCF_PACKAGE) parseannotl("doc.ispkg", "", -1);
  }
  // Done whether or not texts are generated, and after the model's own annotations have been
  // given.
  regmcannots(0);
}

// Returns 1 for an exact match with one of these names; a null name gives 0.
int isdocmodannot(const char *name) {
  static const char *const names[] = {"doc.version", "doc.name",      "doc.title",  "doc.date",
                                      "doc.ispkg",   "doc.xmlheader", "doc.xmlroot"};
  for (const char *n : names)
    if (name && std::strcmp(name, n) == 0) return 1;
  return 0;
}
