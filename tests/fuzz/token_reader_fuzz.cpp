// libFuzzer target of the token and number readers over every text encoding: the first
// byte picks the stream's encoding (the built-in ones and single- and multi-byte code
// pages) and how readers are chosen, the rest is the stream's bytes. Numbers, texts,
// identifiers and symbols are read to the end; errors are reported, never a crash, a
// fatal message or a read outside the input. Built only with clang (KAVRI_FUZZ).
#include <cstdint>
#include <string>

#include "runtime/foundation/stream.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// One token by the reader the next character calls for, or by the reader `forced`
// names (0 to 3) so that each meets what it does not expect.
int readToken(kvexecctx *ctx, kvlexicon *lex, int c, int forced) {
  int reader = forced;
  if (reader < 0) {
    if (isDigit(c) || c == '+' || c == '-' || c == '.')
      reader = 0;
    else if (c == '"' || c == '\'')
      reader = 1;
    else if (isAlpha(c))
      reader = 2;
    else
      reader = 3;
  }
  int integer = 0, code = 0;
  double real = 0;
  const char *text = nullptr;
  switch (reader) {
    case 0:
      return kvread_number(ctx, &integer, &real, c & 1);
    case 1:
      return kvread_string(ctx, lex, &text);
    case 2:
      return kvread_ident(ctx, lex, &text);
    default:
      return kvread_symbol(ctx, &code);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string file = kvfuzz::scratchFile("tokens.txt");
  kvfuzz::startRuntime();  // encoding names need the text library
  kvfuzz::Input in{data, size};
  const uint8_t mode = in.byte();
  const std::string name = "enc:" + kvfuzz::encodingName(mode % kvfuzz::kEncodings) + "," + file;
  // Mode bits 4-6: the reader chosen by the next character (0 to 3), or always the
  // same one (4 to 7).
  const int choice = (mode >> 4) & 7;
  kvfuzz::writeFile(file, in.data, in.size);
  kvfuzz::ModelRun run;
  if (kvopenfile(&run.ctx, F_INPUT, name.c_str()) < 0) return 0;
  kvlexicon *lex = run.model->lexicon;
  // Every step consumes a character or ends in an error that is skipped over; the
  // bound only stops a reader that would stall.
  for (size_t step = 0; step < 4 * in.size + 16; ++step) {
    int c = kvnextchar(&run.ctx);
    if (c == 0) break;
    int forced = choice >= 4 ? choice - 4 : (choice == 3 && step % 3 == 0 ? static_cast<int>(step / 3 % 4) : -1);
    if (readToken(&run.ctx, lex, c, forced) == KVTOK_ERROR && kvnextchar(&run.ctx) != 0) kvread_char(&run.ctx, nullptr);
  }
  kvclosefile(&run.ctx, F_INPUT);
  return 0;
}
