// Lexical layer of the text data format shared by its reader and writer: separators
// and the comma warning, comments and the encoding header, texts, data skipping; and
// the form in which both transfer the values of reference cursors.
// Not for: reading or writing values (txtinit_read.cpp, txtinit_write.cpp).
#include <cstdio>
#include <string>

#include "kvda_const.h"
#include "runtime/exec/kvexec.h"
#include "runtime/exec/txtinit.h"
#include "runtime/foundation/messages.h"
#include "runtime/foundation/stream.h"
#include "runtime/values/refs.h"

namespace {

// A header comment is collected in a buffer of this size.
constexpr size_t kvheadermax = 247;

bool isspace_(int c) { return c != 0 && (KVCTYPE(c) & KVCT_SPACE); }

// The encoding named by a header comment ("!@encoding:NAME"), or empty.
std::string header_encoding(std::string text) {
  // The keyword takes ten characters and the separator one, so a text of 12 or fewer leaves too
  // little for a name: "!@encoding:utf8" has 15 and yields "utf8".
  if (text.size() <= 12 || text.compare(0, 10, "!@encoding") != 0) return {};
  char sep = text[10];
  if (sep != ' ' && sep != ':' && sep != '=') return {};
  size_t at = 11;
  while (at < text.size() && isspace_(text[at])) at++;
  return text.substr(at);
}

void trim_right(std::string *text) {
  while (!text->empty() && isspace_(text->back())) text->pop_back();
}

}  // namespace

bool kvtxt_endsbare(int c) {
  switch (c) {
    case 0:
    case '!':
    case '(':
    case ')':
    case ',':
    case ':':
    case '[':
    case ']':
      return true;
    default:
      return isspace_(c);
  }
}

bool kvtxt_isword(int c) { return c != 0 && (KVCTYPE(c) & KVCT_NAME); }

int kvtxtlex::take() {
  int c = kvread_char(ctx, nullptr);
  // The end of the input comes back as 0 and is not echoed, so no zero byte reaches the output.
  if (echo && c) {
    char ch = static_cast<char>(c);
    echotext(&ch, 1);
  }
  return c;
}

void kvtxtlex::echotext(const char *text, size_t n) {
  if (n == 0) return;
  kvwrite_bytes(ctx, text, static_cast<int>(n));
  lastout = static_cast<unsigned char>(text[n - 1]);
}

int kvtxtlex::skipsep(bool head) {
  for (;;) {
    int c = peek();
    if (c == ',') {
      // The flag sits in the context, so the warning appears once however many commas follow; each
      // comma is still skipped like a space.
      if (!(ctx->flags & KVCTX_COMMAWARNED)) {
        kvdispmsg(ctx,
                  "Kavri: WARNING: the symbol ',' cannot be used as a separator in data files "
                  "(use exclusively spaces)\n");
        ctx->flags |= KVCTX_COMMAWARNED;
      }
      take();
    } else if (isspace_(c)) {
      take();
    } else if (c == '!') {
      comment(head);
    } else {
      return c;
    }
  }
}

void kvtxtlex::comment(bool head) {
  if (!head) {
    // The newline stays in the input; skipsep takes it on its next round as white space, which
    // also echoes it when merging.
    for (int c = peek(); c != 0 && c != '\n'; c = peek()) take();
    return;
  }
  std::string text;
  bool toolong = false;
  // The characters are read past take() and so without echo: whether this is a header, and so
  // which encoding the output needs, is known only once the line is complete.
  for (int c = peek(); c != 0 && c != '\n'; c = peek()) {
    kvread_char(ctx, nullptr);
    if (text.size() < kvheadermax)
      text += static_cast<char>(c);
    else
      toolong = true;
  }
  std::string trimmed = text;
  trim_right(&trimmed);
  // A comment longer than the buffer is never taken for a header.
  std::string enc = toolong ? std::string() : header_encoding(trimmed);
  if (enc.empty()) {
    if (echo) echotext(text.data(), text.size());
    return;
  }
  header = true;
  // A refused encoding is reported, but reading goes on and header stays true, so the writer adds
  // no second header.
  int status = kvsetenc(ctx, F_INPUT, enc.c_str());
  if (status != 0) kverror(ctx, KVMSG_36_READ_ERROR, kvst_tr("unsupported encoding or binary stream"));
  if (!echo) return;
  // The output switches before the header is echoed, so the header and what follows it are written
  // under the same encoding.
  if (status == 0) kvsetenc(ctx, F_OUTPUT, enc.c_str());
  echotext(trimmed.data(), trimmed.size());
  echotext("\n", 1);
  // The newline was just written by hand; the one in the input is dropped without echo, or the
  // output would get an empty line.
  if (peek() == '\n') kvread_char(ctx, nullptr);
}

void kvtxtlex::quoted(int quote) {
  take();
  // A backslash protects the next character in double quotes only: "a\"b" is one text, while in
  // single quotes the backslash is plain. The end of the input also stops the loop.
  for (int c = take(); c != 0 && c != quote; c = take())
    if (c == '\\' && quote == '"') take();
}

void kvtxtlex::skipgroup() {
  for (int depth = 1;;) {
    int c = peek();
    if (c == 0) return;
    // Quoted texts and comments are passed over whole, so a bracket inside them does not change
    // the depth. For "1 [2] 3]" the depth goes 1, 2, 1, 0 and the last bracket ends the group.
    if (c == '"' || c == '\'') {
      quoted(c);
    } else if (c == '!') {
      comment(false);
    } else {
      take();
      if (c == '[') depth++;
      if (c == ']' && --depth == 0) return;
    }
  }
}

void kvtxtlex::skipdata() {
  int c = peek();
  if (c == '[') {
    take();
    skipgroup();
  } else if (c == '"' || c == '\'') {
    quoted(c);
  } else {
    for (; c != 0 && !isspace_(c) && c != '!'; c = peek()) take();
  }
}

bool kvtxtlex::readtext(const char **text, int *kind) {
  int c = peek();
  if (kind) *kind = 0;
  *text = nullptr;
  if (c == '"' || c == '\'') {
    if (kind) *kind = c;
    bool saved = echo;
    // Only the lexer's own echo is switched off, and it is restored whatever token comes back.
    echo = false;  // the caller writes a quoted text again in its own form
    int token = kvread_string(ctx, ctx->model->lexicon, text);
    echo = saved;
    return token == KVTOK_STRING;
  }
  if (kvtxt_endsbare(c)) {
    // At the end of the input the result is false without a message.
    if (c != 0) {
      char why[64];
      std::snprintf(why, sizeof why, kvst_tr("character `%c' cannot start a string"), c);
      kverror(ctx, KVMSG_36_READ_ERROR, why);
    }
    return false;
  }
  std::string bare;
  for (; !kvtxt_endsbare(c); c = peek()) bare += static_cast<char>(take());
  *text = kvregstringl(ctx->model->lexicon, bare.data(), bare.size());
  return true;
}

// The top ten bits of a type word are the offset of its field list from the descriptor base, so
// without a list in the cursor they are carried over from t, along with d itself.
kvtxtrefvalue::kvtxtrefvalue(kvutype *cursor, uint32_t t, const uint32_t *d)
    : type_(kvtwbase(kvrefcsrbase(cursor)) | 0x1000u | (t & 0xffc00000u)), base_(d) {
  const uint32_t *fields = kvrefcsrfields(cursor);
  if (!fields) return;
  own_.assign(fields, fields + 1 + fields[0]);
  // Offset 0 is filled with an unused word so that the list can start at offset 1, which 1u << 22
  // encodes: fields {2, f1, f2} become {0, 2, f1, f2}.
  own_.insert(own_.begin(), 0);
  type_ = kvtwbase(kvrefcsrbase(cursor)) | 0x1000u | 1u << 22;
}

bool kvtxt_isref(kvexecctx *ctx, uint32_t t) {
  if (kvtwbase(t) < KV_TYP_FIRSTUSER) return false;
  const kvutype *ut = kvtypeentry(ctx, t);
  return ut && kvtwkind(ut->type) == KV_TYP_REFCURSOR;
}
