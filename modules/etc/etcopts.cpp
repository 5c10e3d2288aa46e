// Options of `diskdata`: the option words of the driver text and of labels, the column
// selection, and the type and shape checks of the objects a table moves.
#include <stdlib.h>

#include <cstring>

#include "etcmod.h"

namespace {

// Turns option text into bits of an options word, resolves column selections into column numbers,
// and checks whether types and arrays fit a table. Two parsers share etcapplyoption, which settles
// conflicts between options: etcdriveroptions scans a whole text for words that may be shortened,
// while etcparselabel takes full words off the head of a file name and stops at the first text
// that is no option. A column selection takes two steps. The label parser only notes where its
// items start and how many there are; etcselectcols must run afterwards, while the label text
// still exists, to turn them into numbers.
const char *const kOptionNames[ETCO_COUNT] = {"dense",  "dataframe", "sparse", "autondx", "sglq",
                                              "csv",    "typedcsv",  "noq",    "skiph",   "emptyndx",
                                              "append", "trans",     "nozeros"};

// Plain ASCII ranges keep option words independent of the process's locale.
int lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
bool isletter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isdigitc(int c) { return c >= '0' && c <= '9'; }
bool isoptend(int c) { return c == ',' || c == ';'; }

// Whether the len characters at word are a prefix of name, ignoring case.
bool isprefix(const char *word, size_t len, const char *name) {
  // The length test keeps name[i] inside the name. A length of 0 would match anything, so callers
  // have to exclude empty words.
  if (len > std::strlen(name)) return false;
  for (size_t i = 0; i < len; ++i)
    if (lower(static_cast<unsigned char>(word[i])) != name[i]) return false;
  return true;
}
// Whether text begins with name (lower case), ignoring case.
bool beginswith(const char *text, const char *name) {
  // A text shorter than the name stops the loop at its NUL, which differs from the expected
  // letter.
  for (; *name; ++text, ++name)
    if (lower(static_cast<unsigned char>(*text)) != *name) return false;
  return true;
}

// A bounded decimal number at *p (digits only): false when there is none or it exceeds
// limit. *p moves past the digits.
bool readcount(const char **p, long limit, long *out) {
  // On failure *out is left alone, and *p stays at the digit that went over the limit.
  if (!isdigitc(**p)) return false;
  long v = 0;
  for (; isdigitc(**p); ++*p) {
    v = v * 10 + (**p - '0');
    if (v > limit) return false;
  }
  *out = v;
  return true;
}

// ---- Labels ----

struct selectionprefix {
  const char *text;
  int option;  // -1: none
};
// The "(" belongs to each prefix, so a plain "csv," is left to the option words.
const selectionprefix kSelections[] = {
    {"cols(", -1}, {"csv(", ETCO_CSV}, {"typedcsv(", ETCO_TYPEDCSV}, {"[](", ETCO_CSV}};

// A column selection at p (after its prefix at start): 1 taken (p moves past it and its
// ","), 0 not an option (the file name begins at start), -1 after the message.
int takeselection(kvexecctx *ctx, etctable *tab, const char **p, const selectionprefix &sel) {
  const char *items = *p + std::strlen(sel.text);
  // Only commas at the outer level separate items: "cols(1,f(a,b),3)" has two of them and so three
  // items.
  int depth = 1, commas = 0;
  const char *q = items;
  for (; *q && depth > 0; ++q) {
    if (*q == '(') ++depth;
    if (*q == ')') --depth;
    if (*q == ',' && depth == 1) ++commas;
  }
  if (depth > 0) {
    etcfail(ctx, "ETC: Invalid column selection for `diskdata'.\n");
    return -1;
  }
  // Without a "," or ";" after the closing parenthesis this is a file name such as "csv(a).txt";
  // the request is still unchanged at this point.
  if (!isoptend(*q)) return 0;
  tab->ncols = commas + 1;
  // Points into the label without copying it, so the label must outlive the selection.
  tab->colspec = items;
  if (sel.option >= 0) tab->options = etcapplyoption(tab->options, sel.option);
  *p = q + 1;
  return 1;
}

// "autondx=N" followed by "," or ";" at p: 1 taken, -1 after the message.
int takeautondx(kvexecctx *ctx, etctable *tab, const char **p) {
  const char *q = *p + std::strlen("autondx=");
  const bool negative = *q == '-';
  if (negative) ++q;
  long n = 0;
  // N - 1 must stay an int.
  if (!readcount(&q, 2147483647L, &n) || !isoptend(*q)) {
    etcfail(ctx, "ETC: Invalid 'autondx' specification for `diskdata'.\n");
    return -1;
  }
  // "autondx=10" stores 9 and "autondx=-3" stores -4. The largest negative count, -2147483647,
  // still lands on the smallest int.
  tab->firstndx = static_cast<int>(negative ? -n - 1 : n - 1);
  tab->options = (tab->options & ~ETC_DENSE) | ETC_AUTONDX | ETC_SPARSE;
  *p = q + 1;
  return 1;
}

// One option at the head of the label: 1 taken, 0 none (the file name begins here),
// -1 after a message.
int takelabeloption(kvexecctx *ctx, etctable *tab, const char **p) {
  const char *s = *p;
  for (const selectionprefix &sel : kSelections)
    if (beginswith(s, sel.text)) return takeselection(ctx, tab, p, sel);
  for (int opt = 0; opt < ETCO_COUNT; ++opt) {
    const size_t len = std::strlen(kOptionNames[opt]);
    // The full word and a separator are both needed, so "dense.txt" or a lone "trans" remains a
    // file name.
    if (beginswith(s, kOptionNames[opt]) && isoptend(s[len])) {
      tab->options = etcapplyoption(tab->options, opt);
      if (opt == ETCO_AUTONDX) tab->firstndx = 0;
      *p = s + len + 1;
      return 1;
    }
  }
  if (s[0] == '[' && s[1] == ']' && isoptend(s[2])) {
    tab->options = etcapplyoption(tab->options, ETCO_CSV);
    *p = s + 3;
    return 1;
  }
  // The separator is taken by position and may itself be an option end: "fsep=;," sets ";".
  // Testing s[5] first keeps s[6] within the text.
  if ((beginswith(s, "fsep=") || beginswith(s, "dsep=")) && s[5] && isoptend(s[6])) {
    (lower(s[0]) == 'f' ? tab->fsep : tab->dsep) = static_cast<unsigned char>(s[5]);
    *p = s + 7;
    return 1;
  }
  // From here the text counts as an option, so "autondx=x," is an error and not a file name.
  if (beginswith(s, "autondx=")) return takeautondx(ctx, tab, p);
  return 0;
}

// ---- Column selection ----

// A header name at *p, up to "," or ")" at the outer level: its 1-based column, 0 when
// the header has no such name. An open end "+)" right after the name is left to the caller.
int findname(const char **p, char *const *names, int nnames, int *len) {
  // Commas inside parentheses belong to the name: "f(a,b),c" yields "f(a,b)" first.
  const char *start = *p;
  int depth = 0;
  const char *q = start;
  for (; *q && !(depth == 0 && (*q == ',' || *q == ')')); ++q) {
    if (*q == '(') ++depth;
    if (*q == ')') --depth;
  }
  size_t n = static_cast<size_t>(q - start);
  // "name+)" selects name and every column after it.
  if (n > 0 && start[n - 1] == '+' && *q == ')') --n;
  *len = static_cast<int>(n);
  *p = start + n;
  // The comparison is exact, including case; null names are skipped, and among duplicate names the
  // leftmost column wins.
  for (int j = 0; j < nnames; ++j)
    if (names[j] && std::strlen(names[j]) == n && std::memcmp(names[j], start, n) == 0) return j + 1;
  *p = q;
  return 0;
}

// Returns 1 so that a failing caller can pass it straight on as its status.
int dropselection(etctable *tab) {
  free(tab->cols);
  tab->cols = nullptr;
  tab->ncols = 0;
  return 1;
}

int badselection(kvexecctx *ctx, etctable *tab) {
  etcfail(ctx, "ETC: Invalid column selection for `diskdata'.\n");
  return dropselection(tab);
}

// ---- Types ----

int typedef_of(kvexecctx *ctx, int base) {
  // Built-in types and failed queries both give 0, meaning no definition.
  int def = 0;
  if (base < KV_TYP_FIRSTUSER || kvmod_ni()->gettypeprop(ctx, base, 2, &def) != 0) return 0;
  return def;
}

bool hastextservices(kvexecctx *ctx, int base) {
  int props = 0;
  if (kvmod_ni()->gettypeprop(ctx, base, 1, &props) != 0) return false;
  // Both directions are demanded, even though a single transfer uses only one.
  return etchasall(props, KVDSO_TP_TOSTRING | KVDSO_TP_FROMSTRING);
}

}  // namespace

int etcreferred(kvexecctx *ctx, int base) {
  const int def = typedef_of(ctx, base);
  return etckind(def) == KV_TYP_REFCURSOR ? etcbase(def) : 0;
}

namespace {

// Whether an index set of this element type may index a table.
bool indexsetok(kvexecctx *ctx, int base) {
  // Indices are held to a narrower rule than the values in etctypeok: a basic type, or a reference
  // to a type with text services, but no union.
  if (base >= KV_TYP_INT && base <= KV_TYP_BOOL) return true;
  const int def = typedef_of(ctx, base);
  return etckind(def) == KV_TYP_REFCURSOR && hastextservices(ctx, etcbase(def));
}

bool rangeset(kvset *set) {
  const int word = kvmod_ni()->getsettype(set);
  return (word & (KV_TYP_HASHED | KV_TYP_BASEMASK)) == KV_TYP_INT;
}

// etcfail returns 11, whereas the checks in this part report failure as 1.
int checkfail(kvexecctx *ctx, const char *message) {
  etcfail(ctx, message);
  return 1;
}

}  // namespace

int etcapplyoption(int o, int opt) {
  // A layout option clears the bits that contradict it, so the later one wins: "sparse" then
  // "dense" leaves only ETC_DENSE of the two.
  switch (opt) {
    case ETCO_DENSE:
      return (o & ~(ETC_AUTONDX | ETC_SPARSE)) | ETC_DENSE;
    case ETCO_DATAFRAME:
      return (o & ~(ETC_AUTONDX | ETC_TRANS | ETC_SPARSE)) | ETC_DATAFRAME | ETC_DENSE;
    case ETCO_SPARSE:
      return (o & ~(ETC_DATAFRAME | ETC_DENSE)) | ETC_SPARSE;
    case ETCO_AUTONDX:
      return (o & ~(ETC_DATAFRAME | ETC_DENSE)) | ETC_AUTONDX | ETC_SPARSE;
    case ETCO_SGLQ:
      return (o & ~(ETC_CSV | ETC_NOQ)) | ETC_SGLQ;
    // ETC_CSV and ETC_NOQ together mean typed csv, so "csv" must clear ETC_NOQ and "noq" must
    // clear ETC_CSV; otherwise "noq,csv" would turn into typedcsv.
    case ETCO_CSV:
      return (o & ~(ETC_NOQ | ETC_SGLQ)) | ETC_CSV;
    case ETCO_TYPEDCSV:
      return (o & ~ETC_SGLQ) | ETC_CSV | ETC_NOQ;
    case ETCO_NOQ:
      return (o & ~(ETC_CSV | ETC_SGLQ)) | ETC_NOQ;
    case ETCO_SKIPH:
      return o | ETC_SKIPH;
    case ETCO_EMPTYNDX:
      return o | ETC_EMPTYNDX;
    case ETCO_APPEND:
      return o | ETC_APPEND;
    // Only the data frame bit goes; the dense bit it brought along stays, so "dataframe,trans"
    // ends as dense plus trans.
    case ETCO_TRANS:
      return (o & ~ETC_DATAFRAME) | ETC_TRANS;
    case ETCO_NOZEROS:
      return o | ETC_NOZEROS;
    default:
      return o;
  }
}

int etcdriveroptions(kvexecctx *ctx, const char *text, int options, int *dsep, int *fsep) {
  const char *p = text ? text : "";
  while (*p) {
    if (!isletter(static_cast<unsigned char>(*p))) {
      ++p;
      continue;
    }
    const char *word = p;
    while (isletter(static_cast<unsigned char>(*p))) ++p;
    const size_t len = static_cast<size_t>(p - word);
    // Single letters are passed over without a message.
    if (len < 2) continue;
    // The first match in table order wins: "no" means noq, and nozeros needs at least "noz".
    int opt = 0;
    while (opt < ETCO_COUNT && !isprefix(word, len, kOptionNames[opt])) ++opt;
    if (opt < ETCO_COUNT) {
      options = etcapplyoption(options, opt);
      continue;
    }
    const bool isfsep = isprefix(word, len, "fsep"), isdsep = isprefix(word, len, "dsep");
    // The character after "=" is taken as it stands, even a letter or a separator: "fsep=;,dsep=,"
    // sets ";" and ",". Shortened words such as "fs=;" work too.
    if ((isfsep || isdsep) && p[0] == '=' && p[1]) {
      *(isfsep ? fsep : dsep) = static_cast<unsigned char>(p[1]);
      p += 2;
      if (*p) ++p;  // the separator after the character
      continue;
    }
    // The word is not NUL-terminated, hence the explicit length. Parsing goes on with the next
    // word.
    etcfail(ctx, "ETC: Option `%.*s' ignored.\n", static_cast<int>(len), word);
  }
  return options;
}

int etcparselabel(kvexecctx *ctx, etctable *tab) {
  const char *p = tab->name ? tab->name : "";
  for (;;) {
    // Each round moves p past one option: "csv,cols(1,3),data.txt" takes two and leaves "data.txt"
    // as the name. After an error the name is unchanged, but options already taken stay set.
    const int taken = takelabeloption(ctx, tab, &p);
    if (taken < 0) return 1;
    if (taken == 0) break;
  }
  tab->name = p;
  return 0;
}

int etcselectcols(kvexecctx *ctx, etctable *tab, char *const *names, int nnames) {
  if (tab->ncols <= 0 || !tab->colspec) return 0;
  free(tab->cols);
  // The extra entry is room for the 0 that an open end appends.
  tab->cols = static_cast<int *>(malloc((static_cast<size_t>(tab->ncols) + 1) * sizeof(int)));
  if (!tab->cols) {
    etcfail(ctx, "ETC: Out of memory error.\n");
    return dropselection(tab);
  }
  const bool header = names && nnames > 0;
  const char *p = tab->colspec;
  int n = 0, last = 0;
  bool openend = false;
  for (int i = 0; i < tab->ncols; ++i) {
    long col = 0;
    // An item starting with "#" or a digit is read as a number even when there is a header, so a
    // column whose name starts with a digit has to be chosen by number.
    if (header && *p != '#' && !isdigitc(*p)) {
      int len = 0;
      const char *start = p;
      col = findname(&p, names, nnames, &len);
      if (col == 0) {
        etcfail(ctx, "ETC: Cannot find column `%.*s' for selection.\n", len, start);
        return dropselection(tab);
      }
    } else {
      if (*p == '#') ++p;
      if (!readcount(&p, 100000000L, &col)) return badselection(ctx, tab);
    }
    // Columns must rise strictly, so "3,1" and "2,2" are both refused.
    if (col < 1 || col <= last) return badselection(ctx, tab);
    last = static_cast<int>(col);
    tab->cols[n++] = last;
    if (i + 1 < tab->ncols) {
      if (*p++ != ',') return badselection(ctx, tab);
    } else if (p[0] == '+' && p[1] == ')') {
      openend = true;
    } else if (p[0] != ')') {
      return badselection(ctx, tab);
    }
  }
  // "cols(2,5+)" ends as the entries 2, 5, 0 with ncols 3.
  if (openend) tab->cols[n++] = 0;
  tab->ncols = n;
  return 0;
}

bool etcisunion(kvexecctx *ctx, int type) { return etckind(typedef_of(ctx, etcbase(type))) == KV_TYP_UNION; }

bool etctypeok(kvexecctx *ctx, int type) {
  // A reference or a union leads to another type: a few steps at most.
  for (int step = 0; step < 8; ++step) {
    const int base = etcbase(type);
    if (base >= KV_TYP_INT && base <= KV_TYP_LINCTR) return true;
    if (base < KV_TYP_FIRSTUSER) return false;
    const int def = typedef_of(ctx, base);
    if (etckind(def) == KV_TYP_REFCURSOR) {
      type = etcbase(def);
      continue;
    }
    if (etckind(def) == KV_TYP_UNION) {
      // A union is judged by its first component type alone.
      int first = 0;
      kvmod_ni()->getnextuncomptype(ctx, 0, base, &first);
      if (first >= KV_TYP_INT && first <= KV_TYP_BOOL) return true;
      // A union that names itself as its first component could never be resolved.
      if (etcbase(first) == base) return false;
      type = first;
      continue;
    }
    return hastextservices(ctx, base);
  }
  // Longer chains, and cycles of references, end here as unsupported.
  return false;
}

int etccheckarrays(kvexecctx *ctx, int ndim, int nbtab, kvarray *const *arrays, int options) {
  const kvnitable *ni = kvmod_ni();
  if (ndim < 1 || nbtab < 1 || !arrays[0]) return checkfail(ctx, "ETC: Wrong type for `diskdata'.\n");
  // One block serves two lists, the first array's sets and those of the array being compared.
  // Later failures only set status, so that the single free at the end is reached.
  kvset **sets = static_cast<kvset **>(calloc(2 * static_cast<size_t>(ndim), sizeof(kvset *)));
  if (!sets) return checkfail(ctx, "ETC: Out of memory error.\n");
  kvset **others = sets + ndim;
  int status = 0;
  ni->getarrsets(arrays[0], sets);
  for (int d = 0; d < ndim && status == 0; ++d)
    if (!indexsetok(ctx, etcbase(ni->getsettype(sets[d]))))
      status = checkfail(ctx, "ETC: Unsupported type for an array index.\n");
  if (status == 0 && (options & ETC_AUTONDX) && !(ndim == 1 && rangeset(sets[0])))
    status = checkfail(ctx, "ETC: The option 'autondx' requires 1-dimension arrays indexed by a range set.\n");
  // The second index set has to hold strings only when skiph is given; without it, any index type
  // accepted above will do.
  if (status == 0 && (options & ETC_DATAFRAME) &&
      !(nbtab == 1 && ndim == 2 && rangeset(sets[0]) &&
        (!(options & ETC_SKIPH) || etcbase(ni->getsettype(sets[1])) == KV_TYP_STRING)))
    status = checkfail(ctx,
                       "ETC: The option 'dataframe' requires an array of 2 dimensions indexed by a range and a set "
                       "of strings.\n");
  for (int i = 1; i < nbtab && status == 0; ++i) {
    if (!arrays[i] || ni->getarrdim(arrays[i]) != ndim) {
      status = checkfail(ctx, "ETC: Arrays of different dimensions for `diskdata'.\n");
      break;
    }
    // others has ndim entries, so the dimension test must come before this call.
    ni->getarrsets(arrays[i], others);
    // Each dimension must use the very same set object, or integer ranges on both sides, whose
    // bounds may differ.
    for (int d = 0; d < ndim && status == 0; ++d)
      if (others[d] != sets[d] && !(rangeset(sets[d]) && rangeset(others[d])))
        status = checkfail(ctx, "ETC: List of incompatible arrays.\n");
  }
  free(sets);
  return status;
}

// Clearing the pointers makes a repeated call harmless. name and colspec point into the caller's
// text and are not freed.
void etcfreetable(etctable *tab) {
  free(tab->cols);
  tab->cols = nullptr;
  free(tab->names);
  tab->names = nullptr;
  tab->nnames = 0;
}
