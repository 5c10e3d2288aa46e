// Syntax errors: the parser's error routine. It names the token where the parse failed
// in the compiler's message format, reports an undeclared name as such, and stays
// silent after a lexical error that its reader has already reported.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "compiler/front/mcgram.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcstate.h"

namespace {

// Operators and literals shown by their spelling.
const char *operator_text(int token) {
  switch (token) {
    case T_GE:
      return ">=";
    case T_EQEQ:
      return "=";
    case T_LE:
      return "<=";
    case T_NE:
      return "<>";
    case T_ASSIGN:
      return ":=";
    case T_ADDASSIGN:
      return "+=";
    case T_SUBASSIGN:
      return "-=";
    case T_IN:
      return "in";
    case T_DCOLON:
      return "::";
    case T_ARROW:
      return "->";
    case T_DOTDOT:
      return "..";
    case T_ELLIPSIS:
      return "...";
    case T_TRUE:
      return "true";
    case T_FALSE:
      return "false";
    default:
      return nullptr;
  }
}

// UTF-8 form of a code point.
std::string utf8(long cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | ((cp >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

const char *symtext(const kvhte *sym) { return sym && sym->name ? sym->name : ""; }

// The message describing the lookahead token, formatted into buf.
void describe(char *buf, size_t size, const char *msg, int token, const kvmccell &v) {
  const char *before = mctr("%s before `%s'");
  if (const char *op = operator_text(token)) {
    std::snprintf(buf, size, before, msg, op);
  } else if (token == T_INTCONST) {
    std::snprintf(buf, size, mctr("%s before `%d'"), msg, static_cast<int>(v.i));
  } else if (token == T_REALCONST) {
    if (std::isnan(v.r))
      std::snprintf(buf, size, before, msg, "nan");
    else if (std::isinf(v.r))
      std::snprintf(buf, size, before, msg, v.r < 0 ? "-inf" : "inf");
    else
      std::snprintf(buf, size, mctr("%s before `%f'"), msg, v.r);
  } else if (token == T_STRCONST) {
    std::snprintf(buf, size, mctr("%s before \"%.80s\""), msg, v.s ? v.s : "");
  } else if (token >= T_IDENT && token <= T_PROCNAME_LP) {
    std::snprintf(buf, size, before, msg, symtext(v.sym));
  } else if (token == T_TYPENAME || token == T_NSNAME || (token >= T_QIDENT && token <= T_QPROCNAME_LP)) {
    std::snprintf(buf, size, before, msg, v.sym ? nsqualname(v.sym, token == T_TYPENAME) : "");
  } else if (token == T_NONASCII) {
    std::snprintf(buf, size, before, msg, utf8(v.i).c_str());
  } else if (token >= 1 && token <= 255) {
    if (token >= 32 && token <= 126)
      std::snprintf(buf, size, mctr("%s before `%c'"), msg, token);
    else
      std::snprintf(buf, size, mctr("%s before character code %d"), msg, token);
  } else if (token >= 300) {
    std::snprintf(buf, size, before, msg, symtext(v.sym));
  } else {
    std::snprintf(buf, size, "%s", msg);
  }
}

}  // namespace

void synerror(const char *message) {
  ++kvmcs.nberrors;
  // The parser's stack ran out (very deep nesting): say so, whatever the lookahead.
  if (std::strcmp(message, "memory exhausted") == 0) {
    comperror(MCMSG_2_GENERAL_ERROR, "parsemodel", "Stack overflow");
    return;
  }
  int token = kvmcchar;
  if (token == T_LEXERR) return;
  // The end of a file ends its last statement with NL (the lexer then records `;`):
  // a statement cut there is an unexpected end, as at the end of the input.
  if (token <= 0 || (token == T_NL && kvmcs.lasttoken == ';')) {
    comperror(MCMSG_154_UNEXPECTED_END_FILE);
    return;
  }
  if (token == T_NEWIDENT || token == T_UNDEFIDENT || token == T_QNEWIDENT) {
    const kvhte *sym = kvmclval.sym;
    comperror(MCMSG_123_NOT_DEFINED, token == T_QNEWIDENT && sym ? nsqualname(sym, 1) : symtext(sym));
    return;
  }
  bool generic = std::strcmp(message, "syntax error") == 0 || std::strcmp(message, "parse error") == 0;
  const char *msg = mctr(generic ? "Syntax error" : message);
  char buf[1024];
  describe(buf, sizeof buf, msg, token, kvmclval);
  comperror(MCMSG_100_TEXT, buf);
}
