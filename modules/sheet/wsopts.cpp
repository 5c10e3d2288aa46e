// Driver options: the items at the head of a driver's file name or of a label, read into
// the option flag word and the option records, and the derived infinity options.
#include <cerrno>
#include <cstring>
#include <string>

#include "kvmod_lex.h"
#include "sheetmod.h"

namespace {

constexpr size_t kWordMax = 31;
constexpr size_t kInfTextMax = 30;

// Items that only change flags: their text, the bits they set and those they clear.
struct flagitem {
  const char *text;
  unsigned set;
  unsigned clear;
  bool xlsonly;
};
constexpr flagitem kFlagItems[] = {
    {"alltxt;", WS_ALLTXT, 0, false},
    {"grow;", WS_GROW, 0, false},
    {"noindex;", WS_NOINDEX, 0, false},
    {"partndx;", WS_PARTNDX, WS_DATAFRAME, false},
    {"partindex;", WS_PARTNDX, WS_DATAFRAME, false},
    {"skiph;", WS_SKIPH, 0, false},
    {"emptyndx;", WS_EMPTYNDX, 0, false},
    {"skiph+;", WS_SKIPH | WS_SKIPHPLUS, 0, false},
    {"dataframe;", WS_DATAFRAME, WS_PARTNDX | WS_AUTONDX, false},
    {"skiperrcell;", WS_SKIPERRCELL, 0, true},
};

bool isdecimal(char c) { return c >= '0' && c <= '9'; }

// Where the parse goes on: `next` is the text after the item; `more` is false when the
// options end there.
struct itemresult {
  const char *next;
  bool more;
};
constexpr itemresult kNoItem = {nullptr, false};

struct parsestate {
  unsigned flags;
  int *bufsize;
  int *autondx;
  wscsvopts *csv;
  wsxlsopts *xls;
};

// "bufsize=" and a number in C notation (decimal, 0x hexadecimal, 0 octal), in kilobytes.
itemresult bufsizeitem(parsestate &st, const char *value) {
  char *end = nullptr;
  errno = 0;
  const long kb = kvmod_cstrtol(value, &end, 0);
  if (st.bufsize) {
    if (kb < 1)
      *st.bufsize = kWsDefaultBufsize;
    else if (errno == ERANGE || kb > INT_MAX / 1024)
      *st.bufsize = kWsBufsizeTooLarge;
    else
      *st.bufsize = static_cast<int>(kb * 1024);
  }
  return *end == ';' ? itemresult{end + 1, true} : itemresult{end, false};
}

// "fsep=c" and "dsep=c"; a bare item at the end of the text is no option.
itemresult separatoritem(int *separator, const char *value) {
  if (!*value) return kNoItem;
  *separator = static_cast<unsigned char>(*value);
  return value[1] == ';' ? itemresult{value + 2, true} : itemresult{value + 1, false};
}

// "true=word" and "false=word", the word cut to 31 bytes.
itemresult worditem(char *word, const char *value) {
  const size_t len = std::strcspn(value, ";");
  const size_t kept = len < kWordMax ? len : kWordMax;
  std::memcpy(word, value, kept);
  word[kept] = 0;
  return value[len] == ';' ? itemresult{value + len + 1, true} : itemresult{value, false};
}

// "autondx=n;": automatic indices from n.
itemresult autondxitem(parsestate &st, const char *value) {
  const char *p = value;
  if (*p == '-') ++p;
  if (!isdecimal(*p)) return kNoItem;
  int64_t n = 0;
  for (; isdecimal(*p); ++p)
    if (n <= INT_MAX) n = n * 10 + (*p - '0');
  if (*value == '-') n = -n;
  if (*p != ';' || n - 1 < INT_MIN || n - 1 > INT_MAX) return kNoItem;
  *st.autondx = static_cast<int>(n - 1);
  st.flags = (st.flags & ~WS_DATAFRAME) | WS_AUTONDX;
  return {p + 1, true};
}

// "inf=", "minf=", "nan=": a number, or a text of up to `textmax` bytes.
itemresult specialitem(parsestate &st, const char *value, char *text, size_t textmax, double *number, unsigned textbit,
                       unsigned numberbit) {
  const char *semicolon = std::strchr(value, ';');
  if (!semicolon) return {value, false};
  const std::string item(value, semicolon);
  const bool numeric = isdecimal(item[0]) || (item[0] == '-' && isdecimal(item[1]));
  char *end = nullptr;
  errno = 0;
  const double v = numeric ? kvmod_cstrtod(item.c_str(), &end) : 0;
  if (numeric && errno == 0 && *end == 0) {
    *number = v;
    st.flags = (st.flags & ~textbit) | numberbit;
  } else {
    const size_t kept = item.size() < textmax ? item.size() : textmax;
    std::memcpy(text, item.data(), kept);
    text[kept] = 0;
    st.flags = (st.flags & ~numberbit) | textbit;
  }
  return {semicolon + 1, true};
}

// The valued item at p, or kNoItem.
itemresult valueditem(parsestate &st, const char *p) {
  if (wsstartswith(p, "bufsize=") && isdecimal(p[8])) return bufsizeitem(st, p + 8);
  if (wsstartswith(p, "autondx=") && (isdecimal(p[8]) || p[8] == '-')) return autondxitem(st, p + 8);
  if (st.csv) {
    if (wsstartswith(p, "fsep=")) return separatoritem(&st.csv->fsep, p + 5);
    if (wsstartswith(p, "dsep=")) return separatoritem(&st.csv->dsep, p + 5);
    if (wsstartswith(p, "true=")) return worditem(st.csv->trueword, p + 5);
    if (wsstartswith(p, "false=")) return worditem(st.csv->falseword, p + 6);
  }
  if (st.xls) {
    wsxlsopts &o = *st.xls;
    if (wsstartswith(p, "inf="))
      return specialitem(st, p + 4, o.inftext, kInfTextMax, &o.infnum, WS_INF_TEXT, WS_INF_NUM);
    if (wsstartswith(p, "minf="))
      return specialitem(st, p + 5, o.minftext, kInfTextMax, &o.minfnum, WS_MINF_TEXT, WS_MINF_NUM);
    if (wsstartswith(p, "nan=")) return specialitem(st, p + 4, o.nantext, kWordMax, &o.nannum, WS_NAN_TEXT, WS_NAN_NUM);
  }
  return kNoItem;
}

itemresult parseitem(parsestate &st, const char *p) {
  for (const flagitem &item : kFlagItems)
    if ((!item.xlsonly || st.xls) && wsstartswith(p, item.text)) {
      st.flags = (st.flags & ~item.clear) | item.set;
      return {p + std::strlen(item.text), true};
    }
  if (wsstartswith(p, "autondx;")) {
    *st.autondx = 0;
    st.flags = (st.flags & ~WS_DATAFRAME) | WS_AUTONDX;
    return {p + 8, true};
  }
  return valueditem(st, p);
}

// The text with its first character dropped when it is `sign`.
const char *withoutsign(const char *text, char sign) { return *text == sign ? text + 1 : text; }

// The derived text: empty for an empty given text, else prefix + rest.
void derivetext(char *out, const char *given, const char *prefix, const char *rest) {
  std::string text = *given ? std::string(prefix) + rest : std::string();
  if (text.size() > kWordMax) text.resize(kWordMax);
  std::memcpy(out, text.c_str(), text.size() + 1);
}

}  // namespace

unsigned wsparseopts(unsigned flags, const char **text, int *bufsize, int *autondx, void *record) {
  const int kind = record ? *static_cast<const int *>(record) : -1;
  int unusedstart = 0;
  parsestate st{flags, bufsize, autondx ? autondx : &unusedstart, kind > 0 ? static_cast<wscsvopts *>(record) : nullptr,
                kind == 0 ? static_cast<wsxlsopts *>(record) : nullptr};
  const char *p = *text ? *text : "";
  for (;;) {
    const itemresult r = parseitem(st, p);
    if (!r.next) break;
    p = r.next;
    if (!r.more) break;
  }
  *text = p;
  if (st.flags & WS_DATAFRAME) st.flags |= WS_NOINDEX;
  return st.flags;
}

void wsinfdefaults(unsigned *flags, wsxlsopts *opts) {
  const unsigned inf = *flags & (WS_INF_TEXT | WS_INF_NUM);
  const unsigned minf = *flags & (WS_MINF_TEXT | WS_MINF_NUM);
  if ((inf != 0) == (minf != 0)) return;
  if (inf == WS_INF_NUM) {
    opts->minfnum = -opts->infnum;
    *flags |= WS_MINF_NUM;
  } else if (inf == WS_INF_TEXT) {
    derivetext(opts->minftext, opts->inftext, "-", withoutsign(opts->inftext, '+'));
    *flags |= WS_MINF_TEXT;
  } else if (minf == WS_MINF_NUM) {
    opts->infnum = -opts->minfnum;
    *flags |= WS_INF_NUM;
  } else if (minf == WS_MINF_TEXT) {
    const bool negative = opts->minftext[0] == '-';
    derivetext(opts->inftext, opts->minftext, negative ? "" : "+", withoutsign(opts->minftext, '-'));
    *flags |= WS_INF_TEXT;
  }
}
