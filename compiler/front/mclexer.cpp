// The lexer: turns the current input stream of the compilation into the parser's tokens.
// It decides when a newline ends a statement, skips nested comments, hands annotation
// lines and blocks to the annotation parser, reads text blocks and file contents
// between backquotes, applies the line directive and classifies identifiers by their
// dictionary entries. The character-level readers are the runtime's.
#include <cstring>
#include <string>

#include "compiler/front/mcgram.h"
#include "compiler/front/mclexer.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcsource.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"

namespace {

constexpr int CTRL_Z = 26;
constexpr int KEYWORD_LEVEL = -256;
constexpr size_t MAX_BACKQUOTE = 1022;

// Tokens after which a newline never ends a statement, ascending, closed by a sentinel.
constexpr int continuation_set[] = {
    '(',           '*',        '+',          ',',          '-',         '/',         ':',     ';',        '<',
    '=',           '>',        '[',          '^',          '{',         '|',         T_GE,    T_LE,       T_NE,
    T_NOT,         T_AND,      T_OR,         T_ASSIGN,     T_ADDASSIGN, T_SUBASSIGN, T_IN,    T_IDENT_LP, T_FUNCNAME_LP,
    T_PROCNAME_LP, T_OF,       T_ELSE,       T_FORALL,     T_REPEAT,    T_THEN,      T_UNTIL, T_WHILE,    T_ELIF,
    T_INTER,       T_MAX,      T_MIN,        T_DIV,        T_MOD,       T_PROD,      T_SUM,   T_UNION,    T_DOTDOT,
    T_IS,          T_ELLIPSIS, T_IS_SEMCONT, T_IS_PARTINT, T_IS_SEMINT, 10000};
static_assert(sizeof continuation_set / sizeof continuation_set[0] == 51, "50 tokens and the sentinel");

constexpr bool ascending(const int *table, int n) {
  for (int i = 1; i < n; ++i)
    if (table[i - 1] >= table[i]) return false;
  return true;
}
static_assert(ascending(continuation_set, 51), "the continuation set is searched by bisection");

kvexecctx *ctx() { return kvmcs.ctx; }
int peekc() { return kvnextchar(ctx()); }
// Consumes one character; returns the one after it.
int advance() {
  int next = 0;
  kvread_char(ctx(), &next);
  return next;
}
bool is_letter(int c) { return (KVCTYPE(c) & KVCT_ALPHA) != 0; }
bool is_digit(int c) { return (KVCTYPE(c) & KVCT_DIGIT) != 0; }
bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool at_end(int c) { return c == 0 || c == CTRL_Z; }

int skip_blanks() {
  int c = peekc();
  while (is_blank(c)) c = advance();
  return c;
}

// Every token goes through here: records it as the last one and emits a pending marker.
int deliver(int token) {
  kvmcs.lasttoken = token;
  emit_linemark();
  return token;
}

// ---- Comments and annotations ----

// Characters allowed in an annotation name after the first: letters, digits, "_" and
// single dots, no digit right after a dot.
bool annot_name_char(int c, int prev) {
  if (is_letter(c) || c == '_') return true;
  if (c == '.') return prev != '.';
  return is_digit(c) && prev != '.';
}
bool annot_name_start(int c) { return is_letter(c) || c == '_' || c == '.'; }

void trim_right(std::string &s) {
  while (!s.empty() && (KVCTYPE(s.back()) & KVCT_SPACE)) s.pop_back();
}

// `(!` has been consumed: skips a comment with its nested comments. 0, or 1 at the end
// of the input (reported).
int skip_comment() {
  int depth = 1;
  int c = peekc();
  while (!at_end(c)) {
    int next = advance();
    if (c == '(' && next == '!') {
      ++depth;
      next = advance();
    } else if (c == '!' && next == ')') {
      next = advance();
      if (--depth == 0) return 0;
    }
    c = next;
  }
  comperror(MCMSG_150_END_FILE_INSIDE_COMMENTARY);
  return 1;
}

}  // namespace

int iscontinuation() {
  int lo = 0, hi = static_cast<int>(sizeof continuation_set / sizeof continuation_set[0]) - 1;
  int t = kvmcs.lasttoken;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (continuation_set[mid] == t) return 1;
    if (continuation_set[mid] < t)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return 0;
}

void lexreset() {
  kvmcs.lexmode = 0;
  kvmcs.lasttoken = 0;
  kvmcs.linemarkpending = 0;
}

void setlexmode(int mode) {
  if (mode == 10)
    kvmcs.linemarkpending = 1;
  else
    kvmcs.lexmode = mode;
}

void emit_linemark() {
  if (!kvmcs.linemarkpending) return;
  kvmcs.linemarkpending = 0;
  appendstat_blk(mksta_line(nullptr, srcline_now()));
}

int readlinecmt() {
  int c = advance();  // the `!`
  if (c != '@') {
    kvskipline(ctx());
    return peekc();
  }
  advance();
  c = skip_blanks();
  std::string name;
  bool valid = annot_name_start(c);
  for (int prev = 0; valid && annot_name_char(c, prev); c = advance()) {
    name += static_cast<char>(c);
    prev = c;
  }
  if (valid && (name.back() == '.' || !(is_blank(c) || c == ':' || c == '=' || c == '\n' || at_end(c)))) valid = false;
  if (!valid) {
    comperror(MCMSG_211_INVALID_ANNOTATION_SYNTAX_IGNORED);
    kvskipline(ctx());
    return peekc();
  }
  if (c != '\n' && !at_end(c)) c = advance();  // the separator
  std::string value;
  while (c != '\n' && !at_end(c)) {
    value += static_cast<char>(c);
    c = advance();
  }
  size_t first = value.find_first_not_of(" \t");
  value.erase(0, first == std::string::npos ? value.size() : first);
  trim_right(value);
  parseannot(name.c_str(), value.c_str());
  return c;
}

namespace {

// Reads an annotation block after `(!@`. The front of the buffer is the name prefix;
// a line is in state 0 at its start, 1 after a prefix definition, 2 after other text.
class AnnotBlock {
 public:
  int read(int *next) {
    int depth = 1;
    int state = 0;
    int c = '@';  // the block's opening `@` starts the first annotation
    for (;;) {
      if (at_end(c)) {
        comperror(MCMSG_150_END_FILE_INSIDE_COMMENTARY);
        return 1;
      }
      if (c == '@' && state == 0) {
        flush();
        c = start_annotation(&state);
        continue;
      }
      int after = advance();
      if (c == '(' && after == '!') {
        ++depth;
      } else if (c == '!' && after == ')') {
        if (--depth == 0) {
          flush();
          *next = advance();
          return 0;
        }
      }
      if (c == '\n') {
        state = 0;
      } else if (!is_blank(c)) {
        state = 2;
      }
      if (has_name_) value_ += static_cast<char>(c);
      c = after;
    }
  }

 private:
  // At the `@` (not consumed) of a line in state 0: reads the name after the prefix.
  int start_annotation(int *state) {
    advance();
    int c = skip_blanks();
    if (!annot_name_start(c)) {
      comperror(MCMSG_211_INVALID_ANNOTATION_SYNTAX_IGNORED);
      *state = 2;
      return c;
    }
    std::string name;
    for (int prev = 0; annot_name_char(c, prev); c = advance()) {
      name += static_cast<char>(c);
      prev = c;
    }
    if (name.back() == '.' && (is_blank(c) || c == '\n')) {
      prefix_ = name == "." ? "" : name;
      *state = 1;
      return c;
    }
    if (name.back() == '.' || !(is_blank(c) || c == '\n' || c == ':' || c == '=')) {
      comperror(MCMSG_211_INVALID_ANNOTATION_SYNTAX_IGNORED);
      *state = 2;
      return c;
    }
    name_ = prefix_ + name;
    has_name_ = true;
    value_.clear();
    *state = 2;
    return c == '\n' ? c : advance();  // the separator is dropped
  }

  void flush() {
    if (!has_name_) return;
    trim_right(value_);
    parseannot(name_.c_str(), value_.c_str());
    has_name_ = false;
  }

  std::string prefix_;
  std::string name_;
  std::string value_;
  bool has_name_ = false;
};

}  // namespace

int readannotblk(int *next) { return AnnotBlock().read(next); }

// ---- Text blocks and file contents ----

int readtextblk(kvmccell *value, const char *terminator, int n) {
  int startline = srcline_now();
  std::string text;
  bool matching = n > 0;
  int matched = 0;
  for (int c = peekc();; c = peekc()) {
    if (c == 0) {
      if (n > 0) {
        comperror(MCMSG_210_STRING_STARTING_LINE_UNFINISHED, startline);
        return T_LEXERR;
      }
      break;
    }
    advance();
    text += static_cast<char>(c);
    if (matching) {
      if (c == terminator[matched]) {
        if (++matched == n) {
          text.resize(text.size() - static_cast<size_t>(n));
          break;
        }
      } else {
        matching = false;
      }
    }
    if (c == '\n') {
      matching = n > 0;
      matched = 0;
    }
  }
  value->s = text.empty() ? nullptr : mcinternl(text.data(), text.size());
  return T_STRCONST;
}

namespace {

// The content of a file named between backquotes on one line.
int file_content(const std::string &name) {
  char path[1024];
  if (expandfname(name.empty() ? "null:" : name.c_str(), path, sizeof path) != 0) return T_LEXERR;
  if (kvopenfile(ctx(), 0, path) < 0) return T_LEXERR;
  int token = readtextblk(&kvmclval, nullptr, 0);
  kvclosefile(ctx(), 0);
  return token;
}

// At a backquote: a file-content string or a text block.
int read_backquote() {
  std::string text;
  int c = advance();
  while (c != '`' && c != '\n') {
    if (at_end(c) || text.size() == MAX_BACKQUOTE) {
      comperror(MCMSG_154_UNEXPECTED_END_FILE);
      return T_LEXERR;
    }
    text += static_cast<char>(c);
    c = advance();
  }
  advance();  // the closing backquote or the newline
  if (c == '`') return file_content(text);
  trim_right(text);
  text += '`';
  return readtextblk(&kvmclval, text.c_str(), static_cast<int>(text.size()));
}

// ---- The line directive ----

// After `#` at the start of a line: "#line N [file]". The rest of the line is skipped
// in every case; the newline stays for the caller.
void line_directive() {
  int c = advance();
  if (is_letter(c)) {
    const char *word = nullptr;
    if (kvread_ident(ctx(), kvmcs.lexicon, &word) != KVTOK_IDENT || std::strcmp(word, "line") != 0) {
      kvskipline(ctx());
      return;
    }
  }
  c = skip_blanks();
  if (is_digit(c)) {
    int line = 0;
    double real = 0;
    if (kvread_number(ctx(), &line, &real, 1) == KVTOK_INT) {
      c = skip_blanks();
      const char *file = nullptr;
      bool apply = true;
      if (c != '\n' && !at_end(c))
        apply = kvread_string(ctx(), kvmcs.lexicon, &file) == KVTOK_STRING && file && file[0] != '<';
      if (apply) setlinepos(line, file);
    }
  }
  kvskipline(ctx());
}

// ---- Numbers ----

// After a number reader's failure at a dot: one, two or three dots.
int read_dots() {
  int n = 0;
  while (n < 3 && peekc() == '.') {
    advance();
    ++n;
  }
  kvmclval.i = n == 1 ? static_cast<int>('.') : n == 2 ? static_cast<int>(T_DOTDOT) : static_cast<int>(T_ELLIPSIS);
  return static_cast<int>(kvmclval.i);
}

int read_number() {
  int integer = 0;
  double real = 0;
  int token = kvread_number(ctx(), &integer, &real, 1);
  if (token == KVTOK_INT) {
    kvmclval.i = integer;
    return T_INTCONST;
  }
  if (token == KVTOK_REAL) {
    kvmclval.r = real;
    return T_REALCONST;
  }
  return peekc() == '.' ? read_dots() : T_LEXERR;
}

// ---- Identifiers ----

// The next non-blank character is `(`: the blanks are consumed (never a newline).
bool paren_follows() { return skip_blanks() == '('; }

int classify(kvhte *e, int q) {
  uint32_t kind = e->type;
  if (kind == 0 || kvmcs.lasttoken == '.') return T_NEWIDENT + q;
  if (e->level == KEYWORD_LEVEL) return static_cast<int>(kind);
  uint32_t structure = kind & MCK_STRUCTMASK;
  if (structure == MCK_NAMESPACE) return T_NSNAME;
  if (structure == MCK_UNDEFINED) return T_UNDEFIDENT;
  if (structure == STRUCT_ROUTINE || structure == MCK_LIBROUTINE) {
    int token = (kind & MCK_TYPEMASK) ? T_FUNCNAME : T_PROCNAME;
    return token + (paren_follows() ? 1 : 0) + q;
  }
  if (structure == STRUCT_USRTYPE || structure == STRUCT_NATTYPE) return T_TYPENAME;
  return T_IDENT + (paren_follows() ? 1 : 0) + q;
}

// Reads an identifier at the current character; null after a reported failure.
const char *read_name() {
  const char *name = nullptr;
  if (kvread_ident(ctx(), kvmcs.lexicon, &name) != KVTOK_IDENT) return nullptr;
  return name;
}

bool namespace_closed(const kvmcns *ns) { return (ns->flags & MCNS_EXCLUDED) != 0; }

// A namespace qualifier `name~`: the namespace its entry in `ns` names, created when
// the entry is free; null after E-181/E-183.
kvmcns *qualifier(kvmcns *ns, const char *name, std::string &path) {
  path = path.empty() ? name : path + "~" + name;
  kvhte *e = kvfindrstring(ns->dico, name, 1);
  if (e->type == 0) {
    int index = nsregister(mcintern(path.c_str()), 0);
    if (index < 0) return nullptr;
    e->type = MCK_NAMESPACE;
    e->value.ptr = nsrecord(index);
  } else if (e->type != MCK_NAMESPACE) {
    comperror(MCMSG_181_NOT_NAMESPACE, name);
    return nullptr;
  }
  auto *target = static_cast<kvmcns *>(e->value.ptr);
  if (namespace_closed(target)) {
    if (kvmcs.lexmode & 2)
      comperror(MCMSG_183_NAMESPACE_CANNOT_ACCESSED_BECAUSE, path.c_str());
    else
      comperror(MCMSG_181_NOT_NAMESPACE, path.c_str());
    return nullptr;
  }
  return target;
}

}  // namespace

kvhte *lookupident(const char *name, int level, int *q) {
  if (peekc() != '~') {
    if (*q == 0 && kvmcs.lasttoken != '.') return nslookup(name, level);
    if (*q == 10 && !(kvmcs.compflags & MCF_PACKAGE)) {
      kvhte *e = kvfindrstring(nsrecord(0)->dico, name, 1);
      if (e) return e;
    }
    return kvfindrstring(kvmcs.maindict, name, 1);
  }
  *q = 10;
  kvmcns *ns = nsrecord(0);
  std::string path;
  while (peekc() == '~') {
    ns = qualifier(ns, name, path);
    if (!ns) return nullptr;
    advance();
    if (!is_letter(peekc()) && peekc() != '_') return nullptr;
    name = read_name();
    if (!name) return nullptr;
  }
  if (namespace_closed(ns) && !(kvmcs.lexmode & 2)) {
    comperror(MCMSG_181_NOT_NAMESPACE, ns->name ? ns->name : "");
    return nullptr;
  }
  return kvfindrstring(ns->dico, name, 1);
}

namespace {

int read_identifier(int q) {
  const char *name = read_name();
  if (!name) return T_LEXERR;
  kvhte *e = lookupident(name, kvmcs.curlevel, &q);
  if (!e) return T_LEXERR;
  kvmclval.sym = e;
  return classify(e, q);
}

}  // namespace

int rereadident(const char *name, int token) {
  int q = 0;
  kvhte *e = lookupident(name, kvmcs.curlevel, &q);
  if (!e) return T_LEXERR;
  kvmclval.sym = e;
  const int again = token == T_NEWIDENT ? token : classify(e, q);
  if (kvmcs.lasttoken == token) kvmcs.lasttoken = again;
  return again;
}

namespace {

// ---- One token ----

enum Step { CONTINUE, TOKEN, TOKEN_SILENT };

// A newline: ends the statement when newlines are significant here.
Step newline(int *token) {
  flushannots();
  bool significant = (kvmcs.lexmode & 1) || kvmcs.lasttoken == T_DO;
  if (significant && kvmcs.lasttoken != T_NL && !iscontinuation()) {
    *token = T_NL;
    return TOKEN;
  }
  advance();
  return CONTINUE;
}

// End of the current file: the last statement is ended first, then the file is closed.
Step end_of_file(int *token) {
  if (kvmcs.lasttoken != T_NL && kvmcs.lasttoken != ';' && !kvmcs.linemarkpending) {
    kvmcs.lasttoken = ';';
    *token = T_NL;
    return TOKEN_SILENT;
  }
  if (closeinclude() == 0) {
    *token = T_EOI;
    return TOKEN_SILENT;
  }
  return CONTINUE;
}

// `(`: a parenthesis, a comment or an annotation block.
Step open_paren(int *token) {
  if (advance() != '!') {
    kvmclval.i = '(';
    *token = '(';
    return TOKEN;
  }
  int c = advance();
  if (c == '@') {
    int next = 0;
    if (readannotblk(&next)) {
      *token = T_LEXERR;
      return TOKEN_SILENT;
    }
    return CONTINUE;
  }
  if (skip_comment()) {
    *token = T_LEXERR;
    return TOKEN_SILENT;
  }
  return CONTINUE;
}

Step scan(int *token) {
  int c = peekc();
  if (is_blank(c)) {
    advance();
    return CONTINUE;
  }
  if (c == '\n') return newline(token);
  if (c == '!') {
    readlinecmt();
    return CONTINUE;
  }
  if (c == '#') {
    if (kvmcs.lasttoken == 0 || kvmcs.lasttoken == T_NL)
      line_directive();
    else
      kvskipline(ctx());
    return CONTINUE;
  }
  if (c == '(') return open_paren(token);
  if (at_end(c)) return end_of_file(token);
  if (is_letter(c) || c == '_') {
    *token = read_identifier(0);
  } else if (c == '~') {
    advance();
    *token = read_identifier(10);
  } else if (c == '\'' || c == '"') {
    *token = kvread_string(ctx(), kvmcs.lexicon, &kvmclval.s) == KVTOK_STRING ? T_STRCONST : T_LEXERR;
  } else if (is_digit(c) || c == '.') {
    *token = read_number();
  } else if (c == '`') {
    *token = read_backquote();
  } else {
    int code = 0;
    *token = kvread_symbol(ctx(), &code);
    kvmclval.i = *token == T_NONASCII ? code : *token;
  }
  return TOKEN;
}

}  // namespace

int readtoken() {
  if (kvmcs.lasttoken == T_NL && peekc() == '\n') advance();
  for (;;) {
    int token = 0;
    Step step = scan(&token);
    if (step == CONTINUE) continue;
    if (step == TOKEN_SILENT) return token;  // EOI, the NL of a file end, a failed comment
    return deliver(token);
  }
}

int readversion() {
  int c = skip_blanks();
  if (!is_digit(c)) {
    comperror(MCMSG_202_INTEGER_CONSTANT_EXPECTED);
    readtoken();
    return -1;
  }
  int parts[3] = {0, 0, 0};
  bool truncated = false;
  for (int i = 0; i < 3; ++i) {
    for (c = peekc(); is_digit(c); c = advance()) {
      if (parts[i] <= 999) parts[i] = parts[i] * 10 + (c - '0');
    }
    if (parts[i] > 999) {
      parts[i] = 999;
      truncated = true;
    }
    if (i == 2 || c != '.') break;
    if (!is_digit(advance())) break;
  }
  if (truncated) comperror(MCMSG_361_VERSION_NUMBER_TRUNCATED, kvmcs.modelname ? kvmcs.modelname : "");
  return parts[0] * 1000000 + parts[1] * 1000 + parts[2];
}
