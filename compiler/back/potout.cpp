// Message template and symbol listing: the texts sorted and written once each with
// their escapes; the listing walks the user types, then every namespace's dictionary.
#include "compiler/back/potout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcsource.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctypes.h"
#include "kvda.h"

// Turns two sets of compiler data into text: collected messages into a gettext template, and
// symbol tables into a line-per-symbol listing. For the template, writepot gathers the text
// pointers, sorts them and passes each distinct one through writepotstr to potentry, which does
// the quoting. For the listing, dumpdico prints the user types by number first and then hands each
// eligible dictionary entry to list_symbol, which picks the line's leading letter and sends type
// symbols to dumptypes. Both printers get type names from typename_of and write through out.
std::string potentry(const char *s) {
  const char *nl = std::strchr(s, '\n');
  bool multiline = false;
  for (; nl; nl = std::strchr(nl + 1, '\n')) multiline = multiline || nl[1] != '\0';
  std::string out = multiline ? "\nmsgid \"\"\n\"" : "\nmsgid \"";
  for (const char *p = s; *p; ++p) {
    switch (*p) {
      case 7:
        out += "\\a";
        break;
      case 8:
        out += "\\b";
        break;
      case 9:
        out += "\\t";
        break;
      case 10:
        out += "\\n";
        // The quoted string is closed and reopened after a newline only when more text follows.
        // "a\nb" gives an empty first string, then "a\n" and "b" on their own lines, while "a\n"
        // stays on the msgid line.
        if (p[1] != '\0') out += "\"\n\"";
        break;
      case 11:
        out += "\\v";
        break;
      case 12:
        out += "\\f";
        break;
      case 13:
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        out += *p;
        break;
    }
  }
  out += "\"\n";
  return out;
}

void writepotstr(kvexecctx *ctx, const char *s) {
  const std::string entry = potentry(s);
  kvwrite_bytes(ctx, entry.data(), static_cast<int>(entry.size()));
}

int writepot(kvexecctx *ctx, const char *file, const char *source) {
  std::vector<const char *> texts;
  for (kvlstcell *c = getpotstrings(); c; c = c->next) texts.push_back(static_cast<const char *>(c->item));
  // Tested before the file is opened, so a model without texts neither creates nor truncates a
  // file.
  if (texts.empty()) return 0;
  if (kvopenfile(ctx, F_OUTPUT, file) < 0) return 3;
  // Sorting by content puts equal texts side by side, which the duplicate test in the loop relies
  // on; it compares only with the previous entry.
  std::sort(texts.begin(), texts.end(), [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
  kvprintf(ctx, "# Created by Kavri v%s from '%s'\n", KVDAgetversion(), source ? source : "");
  kvprintf(ctx, "# Domain name: %s\n", getmsgdomain() ? getmsgdomain() : "messages");
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0 && std::strcmp(texts[i], texts[i - 1]) == 0) continue;
    writepotstr(ctx, texts[i]);
    kvwrite_bytes(ctx, "msgstr \"\"\n", 10);
  }
  // A failed close also yields 3, so callers see only 0 or 3.
  return kvclosefile(ctx, F_OUTPUT) == 0 ? 0 : 3;
}

// ---- Symbol listing ----

namespace {

// The line goes in as an argument and not as the format, because nameless types put a percent sign
// into it.
void out(const std::string &line) { kvdispmsg(kvmcs.ctx, "%s", line.c_str()); }

std::string typecodename_of(uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%%%03x", code);
  return buf;
}

// Name of an opened module. The module import keeps module records; until it does, no
// module routine or type reaches the listing and the name is empty.
const char *module_name(const void *module) {
  (void)module;
  return "";
}

// Null covers both a missing set and a set without a name; index_list tells the two apart
// afterwards.
const char *name_of_set(const kvhte *set) { return set && set->name ? nsqualname(set, 0) : nullptr; }

// ",set" per index of an array (the type name for a set without a name), ",integer"
// for an index without a set.
std::string index_list(int n, kvhte **sets) {
  // With two indices, the first over a set named S and the second without a set, the result is
  // ",S,integer". With n equal to 0 it is empty.
  std::string s;
  for (int i = 0; i < n; ++i) {
    const kvhte *set = sets ? sets[i] : nullptr;
    const char *name = name_of_set(set);
    s += ",";
    s += name ? name : set ? typename_of(set->type) : "integer";
  }
  return s;
}

void list_symbol(kvhte *sym) {
  const std::string name = nsqualname(sym, 0);
  const char *type = typename_of(sym->type);
  switch (symstruct(sym)) {
    case STRUCT_CONST:
      if (symtype(sym) < 5) out("C" + name + ":" + type + "\n");
      break;
    case STRUCT_REF:
      out("R" + name + ":" + type + "\n");
      break;
    case STRUCT_ARRAY: {
      const auto *a = static_cast<kvmcarray *>(sym->value.ptr);
      const int n = a ? a->nbndx : 0;
      out("A" + name + "," + std::to_string(n) + index_list(n, a ? a->ndxsets : nullptr) + ":" + type + "\n");
      break;
    }
    case STRUCT_SET:
      out("S" + name + ":" + ((sym->type & MCK_HASHED) ? type : "range") + "\n");
      break;
    case STRUCT_LIST:
      out("L" + name + ":" + type + "\n");
      break;
    case STRUCT_ROUTINE: {
      const kvmcproc *p = procrec(sym);
      if (p && p->nbparams > 0)
        out("U" + name + "," + std::to_string(p->nbparams) + "," + (p->signature ? p->signature : "") + ":" + type +
            "\n");
      else
        out("U" + name + ",0:" + type + "\n");
      break;
    }
    case STRUCT_USRTYPE:
    case STRUCT_NATTYPE:
      dumptypes(sym, sym->name);
      break;
    case MCK_LIBROUTINE: {
      const auto *r = static_cast<kvmclibproc *>(sym->value.ptr);
      // The parameter count is the low byte of numcount, so the higher bits must be masked off.
      const int nparams = r ? static_cast<int>(r->numcount & 0xff) : 0;
      const char *sig = r && r->signature ? r->signature : "";
      // Only when both low bits of src are clear is it passed on as a module pointer, in the "M"
      // line below; any other value gives an "I" line.
      if (!r || (r->src & 3) != 0) {
        out("I" + name + "," + std::to_string(nparams) + (nparams ? std::string(",") + sig : std::string()) + ":" +
            type + "\n");
        break;
      }
      std::string line =
          "M" + name + "." + module_name(reinterpret_cast<const void *>(r->src)) + "," + std::to_string(nparams);
      const char *colon = std::strchr(sig, ':');
      // A type field with all its bits set means that the signature carries the result type before
      // a colon. With one or more parameters, "foo:ir" prints "ir" as the parameters and "foo"
      // after the final colon.
      const bool modtype = (sym->type & MCK_TYPEMASK) == MCK_TYPEMASK;
      const char *shown = modtype && colon ? colon + 1 : sig;
      if (nparams) line += std::string(",") + shown;
      line += ":";
      line += modtype && colon ? std::string(sig, colon) + "\n" : std::string(type) + "\n";
      out(line);
      break;
    }
    default:
      break;
  }
}

}  // namespace

const char *typename_of(uint32_t kind) {
  static const char *const basic[] = {"", "integer", "real", "string", "boolean", "mpvar", "linctr", "", "", ""};
  const uint32_t code = kind & MCK_TYPEMASK;
  // Codes below MCT_FIRST index the table directly, so MCT_FIRST must not exceed its ten entries.
  if (code < MCT_FIRST) return basic[code];
  kvhte *t = typesymof(code);
  if (t && t->name && (KVCTYPE(t->name[0]) & KVCT_ALPHA)) return t->name;
  // The number form lives in one static buffer, which the next call for a nameless type
  // overwrites.
  static char buf[16];
  std::snprintf(buf, sizeof buf, "%%%03x", code);
  return buf;
}

void dumptypes(kvhte *sym, const char *name) {
  kvmctype *t = typerec(sym);
  if (!t) return;
  const std::string n = name ? name : "";
  if (symstruct(sym) == STRUCT_NATTYPE) {
    const std::string native = std::string(sym->name ? sym->name : "") + "." + module_name(t->w1.module);
    // This compares pointers, not texts: list_symbol passes sym->name itself and gets a "TN" line,
    // while dumpdico passes a number text and gets "TE...=TN...".
    out(name == sym->name ? "TN" + native + "\n" : "TE" + n + "=TN" + native + "\n");
    return;
  }
  const uint32_t word = t->structure;
  const char *elem = typename_of(word);
  switch (word & MCK_STRUCTMASK) {
    case STRUCT_PROBLEM:
      out("TP" + n + "\n");
      break;
    case STRUCT_RECORD: {
      std::string fields;
      int count = 0, i = 0;
      for (kvlstcell *c = t->w1.fieldnames; c; c = c->next, ++i) {
        const char *f = static_cast<const char *>(c->item);
        // Skipped fields still advance i, which keeps fieldtypes aligned: for "a", ".h", "b" the
        // count is 2 and "b" takes the type at position 2.
        if (!f || !*f || f[0] == '.') continue;
        ++count;
        fields += std::string(",") + f + ":" + typename_of(t->w2.fieldtypes ? t->w2.fieldtypes[i] : 0);
      }
      out("TR" + n + "," + std::to_string(count) + fields + "\n");
      break;
    }
    case STRUCT_UNION: {
      std::string line = "TM" + n + "," + std::to_string(t->count);
      for (int i = 0; i < t->count; ++i) line += std::string(",") + typename_of(t->w1.members ? t->w1.members[i] : 0);
      // A last member of 0 adds a star. It is still counted and printed as an empty name, so
      // members 1 and 0 of type u give "TMu,2,integer,*".
      const bool any = t->count > 0 && t->w1.members && t->w1.members[t->count - 1] == 0;
      out(line + (any ? "*\n" : "\n"));
      break;
    }
    case STRUCT_LIST:
      out("TL" + n + ":" + elem + "\n");
      break;
    case STRUCT_CONST:
      out("TU" + n + "=" + elem + "\n");
      break;
    case STRUCT_ARRAY:
      out("TA" + n + "," + std::to_string(t->count) + index_list(t->count, t->w2.ndxsets) + ":" + elem + "\n");
      break;
    case STRUCT_SET:
      out("TS" + n + ":" + elem + "\n");
      break;
    default:
      break;
  }
}

void dumpdico() {
  out("DICO_START\n");
  for (int i = 0; i < kvmcs.ntypes; ++i) {
    const uint32_t code = MCT_FIRST + static_cast<uint32_t>(i);
    if (kvhte *t = typesymof(code)) dumptypes(t, typecodename_of(code).c_str());
  }
  // The walk ends at the first empty slot, so namespaces must fill the table without gaps.
  for (int ns = 0; kvmcs.nstable && ns < kvmcs.nscap && kvmcs.nstable[ns]; ++ns) {
    kvdico *dico = kvmcs.nstable[ns]->dico;
    int bucket = 0;
    for (kvhte *e = kvgetnexthte(dico, &bucket, nullptr); e; e = kvgetnexthte(dico, &bucket, e)) {
      // Entries deeper than level 1, without a type or without a name are left out.
      if (e->level > 1 || e->type == 0 || !e->name) continue;
      const char c = e->name[0];
      if (!(KVCTYPE(c) & KVCT_ALPHA) && c != '_' && c != '@') continue;
      list_symbol(e);
    }
  }
  out("DICO_END\n");
}
