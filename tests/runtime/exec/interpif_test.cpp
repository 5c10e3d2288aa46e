// The interpreter's own internal functions: texts and strfmt, parameters, versions,
// constant groups, publishing, type codes and the adapters of older code.
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kvnls.h"
#include "runtime/exec/interpif.h"
#include "runtime/exec/kvifuncs.h"
#include "runtime/values/arrays.h"
#include "runtime/values/lists.h"
#include "runtime/values/objattr.h"
#include "runtime/values/refs.h"
#include "runtime/values/sets.h"
#include "runtime/values/unions.h"
#include "tests/runtime/exec/ifuncfixture.h"

namespace {

using Texts = IfuncTest;

TEST_F(Texts, SubstrCountsCharactersFromOne) {
  struct Case {
    const char *text;
    int first, last;
    const char *result;
  };
  // A first position below 1 counts as 1 and a last one past the end is cut, even at INT_MIN and
  // INT_MAX; a first beyond the last gives an empty text. In the accented case the two-byte letter
  // is one character, so 2 to 3 takes three bytes.
  const Case cases[] = {
      {"abcdef", 0, 2, "ab"},
      {"abcdef", 5, 3, ""},
      {"abcdef", 2, 99, "bcdef"},
      {"abcdef", 7, 9, ""},
      {"h\xc3\xa9llo", 2, 3, "\xc3\xa9l"},
      {"abc", INT_MIN, INT_MAX, "abc"},
      {"", 1, 1, ""},
  };
  for (const Case &c : cases) {
    // Arguments are pushed in reverse, so the text ends on top. The call replaces all three by its
    // result.
    pushInt(c.last);
    pushInt(c.first);
    pushText(c.text);
    ASSERT_EQ(call(KVIF_SUBSTR), KV_ST_OK);
    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(topText(), c.result) << c.text << " " << c.first << " " << c.last;
    --ctx.sp;
  }
}

TEST_F(Texts, StrfmtPadsToTheWidthInCharacters) {
  struct Case {
    const char *text;
    int width;
    const char *result;
  };
  // A negative width pads on the right, a positive one on the left, and 0 gives an empty text. A
  // width below the length does not cut. The accented text gets two spaces for width 5; counting
  // its 5 bytes would give none.
  const Case cases[] = {
      {"abc", 0, ""},
      {"abc", -5, "abc  "},
      {"abc", 5, "  abc"},
      {"abc", 2, "abc"},
      {"\xc3\xa9t\xc3\xa9", 5, "  \xc3\xa9t\xc3\xa9"},  // 3 characters in 5 bytes
      {"", -2, "  "},
  };
  for (const Case &c : cases) {
    pushInt(c.width);
    pushText(c.text);
    ASSERT_EQ(call(KVIF_STRFMTS), KV_ST_OK);
    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(topText(), c.result) << c.text << " " << c.width;
    --ctx.sp;
  }
}

TEST_F(Texts, StrfmtOfNumbers) {
  pushInt(-6);
  pushInt(42);
  ASSERT_EQ(call(KVIF_STRFMTI), KV_ST_OK);
  EXPECT_EQ(topText(), "42    ");
  pushInt(8);
  pushReal(3.5);
  ASSERT_EQ(call(KVIF_STRFMTR), KV_ST_OK);
  EXPECT_EQ(topText(), "     3.5");
  pushInt(-2);  // decimals count by their magnitude
  pushInt(7);
  pushReal(3.14159);
  ASSERT_EQ(call(KVIF_STRFMTRD), KV_ST_OK);
  // The results of the first two calls are still on the stack, so this call turned its three
  // arguments into one slot.
  EXPECT_EQ(depth(), 3);
  EXPECT_EQ(topText(), "   3.14");
  pushInt(3);
  pushInt(4);
  // Infinity ignores both the width 4 and the 3 decimals: the result is `inf' without padding.
  pushReal(INFINITY);  // the run's real format
  ASSERT_EQ(call(KVIF_STRFMTRD), KV_ST_OK);
  EXPECT_EQ(topText(), "inf");
}

TEST_F(Texts, StrfmtWidthsAtTheLimitsAreRefusedNotOverflowed) {
  const std::vector<std::pair<uint32_t, int>> cases = {
      {KVIF_STRFMTS, INT_MIN}, {KVIF_STRFMTS, INT_MAX}, {KVIF_STRFMTI, INT_MIN}, {KVIF_STRFMTR, INT_MAX}};
  for (auto [kind, width] : cases) {
    const uint32_t number = kind;  // a lambda below captures it (not a structured binding)
    pushInt(width);
    pushText("7");
    // The numeric forms expect a number where the text was pushed. Its value does not matter,
    // since the width alone causes the refusal.
    if (number != KVIF_STRFMTS) ctx.sp->i = 7;
    int status = 0;
    const std::string out = messages([&] { status = call(number); });
    EXPECT_EQ(status, KV_ST_REPORTED) << number << " " << width;
    EXPECT_NE(out.find("String too long in conversion"), std::string::npos) << out;
    // Drops whatever the refused call left, so that the next case starts on an empty stack.
    ctx.sp = stack;
  }
  for (int decimals : {INT_MIN, 512, 100000}) {
    pushInt(decimals);
    pushInt(INT_MIN);
    pushReal(1.0);
    int status = 0;
    const std::string out = messages([&] { status = call(KVIF_STRFMTRD); });
    EXPECT_EQ(status, KV_ST_REPORTED) << decimals;
    EXPECT_NE(out.find("General error in `strfmtr2' (String too long in conversion)"), std::string::npos) << out;
    ctx.sp = stack;
  }
  // Pushed as decimals, then width, then value. With width 700 the 600 decimals are accepted,
  // although 512 was refused above, and the padding brings the text to exactly 700 characters.
  pushInt(600);  // a width makes room for as many decimals
  pushInt(700);
  pushReal(1.0);
  ASSERT_EQ(call(KVIF_STRFMTRD), KV_ST_OK);
  EXPECT_EQ(topText().size(), 700u);
}

TEST_F(Texts, ConversionsConcatenationAndSize) {
  // The calls below form a chain in which each result is the lower operand of the next. Just the
  // exact text TRUE converts to true.
  pushText("True");
  ASSERT_EQ(call(KVIF_STR2BOOL), KV_ST_OK);
  EXPECT_EQ(kvint(ctx.sp), 0);
  ctx.sp->p = const_cast<char *>(intern("TRUE"));
  ASSERT_EQ(call(KVIF_STR2BOOL), KV_ST_OK);
  EXPECT_EQ(kvint(ctx.sp), 1);
  ctx.sp->i = -17;
  ASSERT_EQ(call(KVIF_INT2STR), KV_ST_OK);
  EXPECT_EQ(topText(), "-17");
  // The text pushed last is the right operand: `-17' and `7' give `-177', and taking `77' off its
  // end leaves `-1'.
  pushText("7");
  ASSERT_EQ(call(KVIF_STRCAT), KV_ST_OK);
  EXPECT_EQ(topText(), "-177");
  pushText("77");
  ASSERT_EQ(call(KVIF_STRDIF), KV_ST_OK);
  EXPECT_EQ(topText(), "-1");
  ctx.sp->p = const_cast<char *>(intern("h\xc3\xa9"));
  ASSERT_EQ(call(KVIF_STRSIZE), KV_ST_OK);
  EXPECT_EQ(kvint(ctx.sp), 2);
  EXPECT_EQ(depth(), 1);
}

TEST_F(Texts, SetmatherrPrintsTheTextAndGivesAMathError) {
  pushText("bad root");
  int status = 0;
  const std::string out = messages([&] { status = call(KVIF_SETMATHERR); });
  EXPECT_EQ(status, KV_ST_MATH);
  // The text comes out as given with a newline, without the `Kavri:' prefix of other messages.
  EXPECT_EQ(out, "bad root\n");
  EXPECT_EQ(depth(), 0);
}

TEST_F(Texts, EmbeddedBlockNamesMaskTheAddress) {
  // An embedded block starts with its length in four bytes, the highest first: here 3, followed by
  // the bytes abc. That length is the `/3' that ends the name.
  static const unsigned char block[] = {0, 0, 0, 3, 'a', 'b', 'c'};
  pushText("pre:");
  pushPtr(block);
  ASSERT_EQ(call(KVIF_GETEDB), KV_ST_OK);
  EXPECT_EQ(depth(), 1);
  const std::string name = topText();
  EXPECT_EQ(name.rfind("pre:mem:&", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 2), "/3");
  // With its lowest bit set the key cannot be 0, so the masked number differs from the address.
  EXPECT_EQ(model->datablkkey & 1, 1u);
  // Skips the 9 characters of `pre:mem:&'; the hexadecimal conversion stops at the slash. Applying
  // the key again by exclusive or gives back the address.
  const uint64_t masked = std::stoull(name.substr(9), nullptr, 16);
  EXPECT_EQ(masked ^ model->datablkkey, reinterpret_cast<uintptr_t>(block));
  ctx.sp = stack;
  pushText(std::string(965, 'p').c_str());
  pushPtr(block);
  EXPECT_NE(messages([&] { EXPECT_EQ(call(KVIF_GETEDB), KV_ST_REPORTED); }).find("prefix too long"), std::string::npos);
}

using Params = IfuncTest;

TEST_F(Params, InitparamTakesTheNewestSettingConvertedToTheType) {
  kvparsetting older{intern("n"), "5", nullptr};
  // The settings are linked from newest to oldest, so the search meets this 12 before the older 5.
  // The spaces around the number are accepted.
  kvparsetting newer{intern("n"), " 12  ", &older};
  kvparsetting bad{intern("r"), "1.5x", &newer};
  model->modelpars = &bad;
  auto initparam = [&](const char *name, int type, kvslot def) {
    *++ctx.sp = def;
    pushInt(type);
    pushText(name);
    return call(KVIF_INITPARAM);
  };
  ASSERT_EQ(initparam("n", KV_TYP_INT, kvslot{.i = 1}), KV_ST_OK);
  EXPECT_EQ(kvint(ctx.sp), 12);
  ASSERT_EQ(initparam("missing", KV_TYP_REAL, kvslot{.r = 2.5}), KV_ST_OK);
  EXPECT_EQ(ctx.sp->r, 2.5);
  // One result from each of the two calls so far, both left on the stack.
  EXPECT_EQ(depth(), 2);
  int status = 0;
  const std::string out = messages([&] { status = initparam("r", KV_TYP_REAL, kvslot{.r = 0}); });
  EXPECT_EQ(status, KV_ST_REPORTED);
  EXPECT_NE(out.find("Model parameter `r' cannot be initialized with `1.5x'"), std::string::npos) << out;
}

TEST_F(Params, ParameterTextsByType) {
  struct Case {
    int type;
    const char *text;
    int result;
    double value;
  };
  // result is 0 for a text that converts and 1 for one that does not. An integer fails when empty,
  // when split by a space or when beyond 32 bits. A boolean is true for TRUE or a non-zero number,
  // and `True' gives false without an error.
  const Case cases[] = {
      {KV_TYP_INT, "42", 0, 42},         {KV_TYP_INT, "", 1, 0},           {KV_TYP_INT, "4 2", 1, 0},
      {KV_TYP_INT, "99999999999", 1, 0}, {KV_TYP_REAL, "-1e3 ", 0, -1000}, {KV_TYP_REAL, "x", 1, 0},
      {KV_TYP_BOOL, "TRUE", 0, 1},       {KV_TYP_BOOL, "True", 0, 0},      {KV_TYP_BOOL, "2", 0, 1},
      {KV_TYP_BOOL, "0", 0, 0},
  };
  for (const Case &c : cases) {
    kvslot out{};
    EXPECT_EQ(kvparseval(&ctx, c.type, c.text, &out), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(c.type == KV_TYP_REAL ? out.r : kvint(&out), c.value) << c.text;
    }
  }
  kvslot out{};
  ASSERT_EQ(kvparseval(&ctx, KV_TYP_STRING, "abc", &out), 0);
  // Comparing addresses shows that the result is the interned text, not a private copy.
  EXPECT_EQ(out.p, intern("abc"));
}

TEST_F(Params, VersionsOfComponents) {
  pushText("dunvar");
  ASSERT_EQ(call(KVIF_VERSIONSTR), KV_ST_OK);
  EXPECT_EQ(topText(), "9.9.1");
  pushText("");
  ASSERT_EQ(call(KVIF_VERSIONNUM), KV_ST_OK);
  EXPECT_EQ(kvint(ctx.sp), 6012000);
  // An unknown component is not an error: the call succeeds with an empty text.
  pushText("abc.dsx");
  ASSERT_EQ(call(KVIF_VERSIONSTR), KV_ST_OK);
  EXPECT_EQ(topText(), "");
}

TEST_F(Params, SetrandseedZeroSeedsAsOne) {
  auto draws = [&](int seed) {
    pushInt(seed);
    EXPECT_EQ(call(KVIF_SETRANDSEED), KV_ST_OK);
    return std::vector<double>{kvrandom(&ctx, 0), kvrandom(&ctx, 0), kvrandom(&ctx, 0)};
  };
  // The same seed repeats the same draws, so seed 0 matching seed 1 shows that zero is replaced
  // and not used as it is.
  EXPECT_EQ(draws(0), draws(1));
  EXPECT_NE(draws(2), draws(1));
  EXPECT_EQ(depth(), 0);
}

// ---- Constant groups ----

class ConstGroups : public IfuncTest {
 protected:
  // Runs newcstgrp on `text`: the status, the group on top when 0.
  int build(const std::string &text) {
    // Refused texts may leave slots behind, so each build starts from an empty stack.
    ctx.sp = stack;
    pushText(text.c_str());
    return call(KVIF_NEWCSTGRP);
  }
  std::vector<int> ints(kvset *s) {
    std::vector<int> out;
    kvsetforeach(s, [&](kvvalue v) { out.push_back(v.i); });
    return out;
  }
};

TEST_F(ConstGroups, DocumentedTextsBuildTheirGroups) {
  // The brace asks for a set and the i for integers. Numbers are hexadecimal and the sign of a
  // later one also separates it from the one before: 1, +2, -a gives 1, 2, -10. They are values,
  // not steps.
  ASSERT_EQ(build("{i1+2-a"), KV_ST_OK);
  auto *s = static_cast<kvset *>(ctx.sp->p);
  EXPECT_EQ(ints(s), (std::vector<int>{1, 2, -10}));
  EXPECT_EQ(depth(), 1);

  ASSERT_EQ(build("{I1+a"), KV_ST_OK);
  auto *range = static_cast<kvset *>(ctx.sp->p);
  EXPECT_EQ(KVDAgetfirstsetndx(range), 1);
  EXPECT_EQ(KVDAgetsetsize(range), 10);

  // The bracket asks for a list and the s for texts. The digit before the space is the width of
  // the length fields, here 1, so `1a' and `1b' are two texts of length 1.
  ASSERT_EQ(build("[s1 1a1b"), KV_ST_OK);
  auto *l = static_cast<kvlist *>(ctx.sp->p);
  ASSERT_EQ(KVDAgetlistsize(l), 2);
  std::vector<std::string> texts;
  int type;
  kvvalue v;
  for (void *e = KVDAgetnextlistelt(l, nullptr, &type, &v); e; e = KVDAgetnextlistelt(l, e, &type, &v))
    texts.push_back(v.s);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(kvlistisdynamic(l));  // finalised
}

TEST_F(ConstGroups, AGroupIsBuiltOncePerModel) {
  ASSERT_EQ(build("{i5+6"), KV_ST_OK);
  void *first = ctx.sp->p;
  ASSERT_EQ(build("{i5+6"), KV_ST_OK);
  // The same address, not just equal contents: the second call finds the group built by the first.
  EXPECT_EQ(ctx.sp->p, first);
}

TEST_F(ConstGroups, BooleansRealsAndEmptySets) {
  // Count 2 then the bits 1, 0; count 1 then bit 1.
  ASSERT_EQ(build(std::string("[b\xff") + char(2 | 1 << 3) + char(1 | 1 << 3)), KV_ST_OK);
  auto *l = static_cast<kvlist *>(ctx.sp->p);
  std::vector<int> bools;
  int type;
  kvvalue v;
  for (void *e = KVDAgetnextlistelt(l, nullptr, &type, &v); e; e = KVDAgetnextlistelt(l, e, &type, &v))
    bools.push_back(v.i);
  // The low three bits of a byte hold the count and the bits from 3 up the values. The first byte
  // is 10, or 01010 in binary: count 2, then 1 and 0. The second is 9: count 1, then 1.
  EXPECT_EQ(bools, (std::vector<int>{1, 0, 1}));

  // 2.0 is 0x4000000000000000: one byte flagged by bit 0; 0.0 is flag 3 with FF FF.
  ASSERT_EQ(build(std::string("[r\xff\x01\x40\x03\xff\xff")), KV_ST_OK);
  l = static_cast<kvlist *>(ctx.sp->p);
  std::vector<double> reals;
  for (void *e = KVDAgetnextlistelt(l, nullptr, &type, &v); e; e = KVDAgetnextlistelt(l, e, &type, &v))
    reals.push_back(v.r);
  // Bytes that are not flagged are zero, so 0x40 alone as the highest byte rebuilds 2.0.
  EXPECT_EQ(reals, (std::vector<double>{2.0, 0.0}));

  ASSERT_EQ(build("{As"), KV_ST_OK);
  EXPECT_EQ(KVDAgetsetsize(static_cast<kvset *>(ctx.sp->p)), 0);
  ctx.sp = stack;
  // The form ending in % takes its element type from the stack, in a slot pushed below the text.
  pushInt(KV_TYP_INT);
  pushText("{A%");
  ASSERT_EQ(call(KVIF_NEWCSTGRP), KV_ST_OK);
  EXPECT_EQ(depth(), 1);  // the type word went with the text
  // The type becomes part of the dictionary name, so empty sets of different types do not share an
  // entry.
  EXPECT_NE(kvfindstring(model->dico, "{A%001", KVDICO_FINDONLY), nullptr);
}

TEST_F(ConstGroups, TextsThatDoNotFitTheirFormAreWrongFormat) {
  const std::string bad[] = {
      "[s3 3ab",                      // a length beyond the end
      "[s1 9",                        // the same with no bytes at all
      "[s2 1",                        // a length field cut short
      "[s1 1a1",                      // a second text without its byte
      std::string("[r\xff\x0f\x40"),  // four bytes flagged, one present
      std::string("[b\xff\x07"),      // a count of 7 booleans in 5 bits
      "[r1",                          // no 0xFF marker
      "{i1+2x-",                      // a number without digits
      "{i1 2",                        // a second number without its sign
      "{Ax",                          // unknown empty-set type
      "{A%x",                         // "%" followed by more
      "[I1",                          // ranges are sets only
      "[c1",                          // no list form for constraints
      "{q1",
      "x",
  };
  for (const std::string &text : bad) {
    int status = 0;
    const std::string out = messages([&] { status = build(text); });
    // Every text of the table must fail with the same message, which shows that a malformed text
    // is noticed before anything is built from it.
    EXPECT_EQ(status, KV_ST_REPORTED) << text;
    EXPECT_NE(out.find("General error in `newcstgrp' (wrong format)"), std::string::npos) << text << ": " << out;
  }
  ctx.sp = stack;
  // A null text has a message of its own rather than the wrong format one.
  pushPtr(nullptr);
  EXPECT_NE(messages([&] { EXPECT_EQ(call(KVIF_NEWCSTGRP), KV_ST_REPORTED); }).find("empty def string"),
            std::string::npos);
}

TEST_F(ConstGroups, AnEntryOfAnotherKindIsAnInvalidObject) {
  // Groups are kept in the dictionary under their text. Planting an integer entry under `{i1'
  // makes the lookup find something that is not a group, which must be refused rather than used as
  // one.
  kvhte *e = kvfindstring(model->dico, "{i1", 1);
  e->type = KV_TYP_INT;
  EXPECT_NE(messages([&] { EXPECT_EQ(build("{i1"), KV_ST_REPORTED); }).find("invalid object"), std::string::npos);
}

// ---- Publishing ----

using Publish = IfuncTest;

TEST_F(Publish, ANameIsPublishedOnceAndUnpublished) {
  kvset *s = kvnewset(&ctx, KV_TYP_INT, 1, 4);
  auto publish = [&](const char *name, const void *value, uint32_t tw) {
    // The type goes deepest and the name on top.
    pushInt(tw);
    pushPtr(value);
    pushText(name);
    return call(KVIF_PUBLISH);
  };
  ASSERT_EQ(publish("myset", s, KV_TYP_SET), KV_ST_OK);
  EXPECT_EQ(depth(), 0);
  kvhte *e = kvfindstring(model->dico, "myset", KVDICO_FINDONLY);
  ASSERT_NE(e, nullptr);
  // Published as a bare KV_TYP_SET, but recorded with the element type as well.
  EXPECT_EQ(e->type, uint32_t{KV_TYP_SET | KV_TYP_INT});
  // The entry points to a cell that holds the set's address, so it takes two steps to reach the
  // set.
  EXPECT_EQ(*static_cast<void **>(e->value.ptr), s);
  // The dictionary holds a reference of its own next to the test's, which keeps the set alive
  // while it is published.
  EXPECT_EQ(s->nref, 2);

  int status = 0;
  std::string out = messages([&] { status = publish("myset", s, KV_TYP_SET); });
  EXPECT_EQ(status, KV_ST_STREAM);
  EXPECT_NE(out.find("Invalid identifier `myset' for publish"), std::string::npos) << out;
  out = messages([&] { status = publish("my set", s, KV_TYP_SET); });
  EXPECT_NE(out.find("Invalid identifier `my set' for publish"), std::string::npos) << out;
  out = messages([&] { status = publish("nothing", nullptr, KV_TYP_SET); });
  EXPECT_EQ(status, KV_ST_STREAM);
  EXPECT_NE(out.find("Null reference (publish)"), std::string::npos) << out;
  ASSERT_EQ(publish("greeting", intern("hello"), KV_TYP_STRING), KV_ST_OK);
  EXPECT_EQ(kvfindstring(model->dico, "greeting", KVDICO_FINDONLY)->type, uint32_t{KV_TYP_STRING | 0x1000});

  pushText("myset");
  ASSERT_EQ(call(KVIF_UNPUBLISH), KV_ST_OK);
  // Unpublishing gives back the reference and sets the type to 0 but keeps the entry, so e is
  // still valid and the name can be published again.
  EXPECT_EQ(e->type, 0u);
  EXPECT_EQ(s->nref, 1);
  ASSERT_EQ(publish("myset", s, KV_TYP_SET), KV_ST_OK);  // free again
  pushText("myset");
  ASSERT_EQ(call(KVIF_UNPUBLISH), KV_ST_OK);
  pushText("unknown");
  EXPECT_EQ(call(KVIF_UNPUBLISH), KV_ST_OK);
  // sp was not reset after the refused calls above, so those must have removed their arguments
  // too.
  EXPECT_EQ(depth(), 0);
  // Drops the test's own reference, the last one left after two publish and unpublish pairs.
  kvdelset(&ctx, s);
}

// ---- Type codes ----

using TypeCodes = IfuncTest;

TEST_F(TypeCodes, StructureAndElementTypeOfTypeCodes) {
  kvutype types[2] = {};
  types[0].type = KV_TYP_SET | KV_TYP_STRING;
  types[1].type = KV_TYP_UNION;
  model->types = types;
  model->nbtypes = 2;
  struct Case {
    int t, structure, eltype;
  };
  // Codes from 10 up index the model's types: 10 is the set of texts and 11 the union, whose
  // element type is its own code. 12 is past the two types and gives -1, as 0, -1 and 8 do.
  const Case cases[] = {
      {0, -1, -1},
      {-1, -1, -1},
      {KV_TYP_REAL, 0, KV_TYP_REAL},
      {KV_TYP_LINCTR, 0x1000, KV_TYP_LINCTR},
      {8, -1, -1},
      {10, 0x3000, KV_TYP_STRING},
      {11, 0x6000, 11},
      {12, -1, -1},
      {KV_TYP_LIST | KV_TYP_INT, 0x4000, KV_TYP_INT},
  };
  for (const Case &c : cases) {
    pushInt(c.t);
    ASSERT_EQ(call(KVIF_TYPESTRUCT), KV_ST_OK);
    EXPECT_EQ(kvint(ctx.sp), c.structure) << c.t;
    // The first call left its answer in this slot, so the code is written back for the second
    // question.
    ctx.sp->i = c.t;
    ASSERT_EQ(call(KVIF_TYPEELTYPE), KV_ST_OK);
    EXPECT_EQ(kvint(ctx.sp), c.eltype) << c.t;
    --ctx.sp;
  }
  // The table lives on this function's stack, so the model has to let go of it before the test
  // returns.
  model->types = nullptr;
  model->nbtypes = 0;
}

TEST_F(TypeCodes, XminmaxOfTextsKeepsTheUpperOneOnATie) {
  struct Case {
    const char *upper, *lower;
    bool max;
    const char *result;
  };
  // KV_TYP_VARIANT in the type word asks for the maximum. Bytes compare unsigned: 0xc3 is 195 and
  // beats z at 122, where a signed comparison would make it negative.
  const Case cases[] = {
      {"b", "a", false, "a"}, {"b", "a", true, "b"},       {"", "a", false, ""},
      {"", "a", true, "a"},   {"\xc3", "z", true, "\xc3"},  // unsigned bytes
  };
  for (const Case &c : cases) {
    pushText(c.lower);
    pushText(c.upper);
    pushInt(KV_TYP_STRING | (c.max ? KV_TYP_VARIANT : 0));
    ASSERT_EQ(call(KVIF_XMINMAX), KV_ST_OK);
    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(topText(), c.result) << c.upper << " " << c.lower << " " << c.max;
    --ctx.sp;
  }
  // Equal texts at two addresses, pushed as raw pointers because interning would give both the
  // same one. The tie must return the upper slot's address.
  const char *same1 = "same";
  std::string same2 = "same";
  pushPtr(same2.c_str());
  pushPtr(same1);
  pushInt(KV_TYP_STRING);
  ASSERT_EQ(call(KVIF_XMINMAX), KV_ST_OK);
  EXPECT_EQ(ctx.sp->p, same1);
}

// ---- Adapters of older code ----

using Adapters = IfuncTest;

TEST_F(Adapters, CellsAreCreatedOnceAndAddressesDereferenced) {
  // The call receives the address of this cell and stores the new variable in it. A cell that is
  // already filled is left alone, so the second call keeps the same variable.
  void *cell = nullptr;
  pushPtr(&cell);
  ASSERT_EQ(call(KVIF_VARINIT_R), KV_ST_OK);
  ASSERT_NE(cell, nullptr);
  void *var = cell;
  pushPtr(&cell);
  ASSERT_EQ(call(KVIF_VARINIT_R), KV_ST_OK);
  EXPECT_EQ(cell, var);
  EXPECT_EQ(depth(), 0);

  void *ctr = nullptr;
  pushPtr(&ctr);
  ASSERT_EQ(call(KVIF_CTRINIT_R), KV_ST_OK);
  ASSERT_NE(ctr, nullptr);
  // Unlike a variable, a constraint whose cell is already filled is an error.
  pushPtr(&ctr);
  EXPECT_NE(messages([&] { EXPECT_EQ(call(KVIF_CTRINIT_R), KV_ST_REPORTED); }).find("Double constraint initialisation"),
            std::string::npos);
  pushPtr(nullptr);
  EXPECT_NE(messages([&] { EXPECT_EQ(call(KVIF_VARINIT_R), KV_ST_REPORTED); }).find("(lpvar)"), std::string::npos);

  kvset *s = kvnewset(&ctx, KV_TYP_INT | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  kvvalue one{.i = 1};
  kvaddsetelt(&ctx, s, KV_TYP_INT, &one);
  ctx.sp = stack;
  // Passes the address of the pointer, not the set; the adapter has to load the set from there
  // first.
  pushPtr(&s);
  ASSERT_EQ(call(KVIF_SETCLEAR_R), KV_ST_OK);  // 29 on the set stored at the address
  EXPECT_EQ(KVDAgetsetsize(s), 0);
  EXPECT_EQ(depth(), 0);
  kvdelset(&ctx, s);
}

// ---- Values of module types ----

// A module type (code 10) whose values are ints on the heap, counted by the test.
class ModuleTypes : public IfuncTest {
 protected:
  // Values created minus values deleted. Static because the callbacks are plain functions; a test
  // ends with 0 when nothing leaked or was deleted twice.
  static inline int live = 0;
  // The relation bits of the last comparison, kept so that a test can see which question the
  // interpreter asked.
  static inline int lastMode = -1;
  kvutype types[1] = {};

  static void *create(kvexecctx *, void *, void *value, int) {
    // An existing value is handed back without being counted, so it does not need a second
    // deletion.
    if (value) return value;
    ++live;
    return new int(0);
  }
  static void del(kvexecctx *, void *, void *value, int) {
    --live;
    delete static_cast<int *>(value);
  }
  static int copy(kvexecctx *, void *, void *target, void *source, int) {
    *static_cast<int *>(target) = *static_cast<int *>(source);
    return 0;
  }
  // Relations by bits 12-16 of ndx; -13 for the relation it does not evaluate (0x4000).
  static int compare(kvexecctx *, void *, void *a, void *b, int ndx) {
    const int x = *static_cast<int *>(a), y = *static_cast<int *>(b);
    // The mask keeps bits 12 to 16, which removes the type code that shares the word.
    switch (lastMode = ndx & 0x1f000) {
      case 0x0000:
        return x == y;
      case 0x1000:
        return x != y;
      case 0x2000:
        return x < y;
      case 0x3000:
        return x <= y;
      case 0x5000:
        return x > y;
      case 0x6000:
        // The three-way form: -1 for less, 0 for equal, 1 for greater.
        return (x > y) - (x < y);
      default:
        return -13;
    }
  }
  static int tostring(kvexecctx *, void *, void *value, char *buf, int len, int) {
    const int n = *static_cast<int *>(value);  // n copies of 'x'
    for (int k = 0; k < n && k < len - 1; ++k) buf[k] = 'x';
    // Ends the text inside the buffer, but the return value is the full length n. A result of len
    // or more tells the caller to come back with a larger buffer.
    if (len > 0) buf[n < len - 1 ? n : len - 1] = '\0';
    return n;
  }
  static int fromstring(kvexecctx *, void *, void *value, const char *text, int, const char **) {
    // An empty text is the failing input of this type; any other gives its length as the value.
    if (!*text) return 1;
    *static_cast<int *>(value) = static_cast<int>(std::strlen(text));
    return 0;
  }

  void SetUp() override {
    // The base set-up comes first, since the type table is hooked into the model after it.
    IfuncTest::SetUp();
    live = 0;
    kvutype &t = types[0];
    t.create = create;
    t.del = del;
    t.copy = copy;
    t.compare = compare;
    t.tostring = tostring;
    t.fromstring = fromstring;
    model->types = types;
    model->nbtypes = 1;
  }
  void TearDown() override {
    // Taken out of the model before the base class tears the rest down, because the table belongs
    // to this fixture.
    model->types = nullptr;
    model->nbtypes = 0;
    IfuncTest::TearDown();
  }
  int *newValue(int n) {
    // Code 10 is the first entry of the type table. The value is popped again, so the caller owns
    // it and has to release it.
    pushInt(10);
    EXPECT_EQ(call(KVIF_XNEW), KV_ST_OK);
    auto *v = static_cast<int *>(ctx.sp->p);
    --ctx.sp;
    *v = n;
    return v;
  }
  void release(int *v) {
    pushPtr(v);
    pushInt(10);
    EXPECT_EQ(call(KVIF_XDEL), KV_ST_OK);
  }
};

TEST_F(ModuleTypes, CompareWithTheRelationCodes) {
  int *a = newValue(3), *b = newValue(5);
  struct Case {
    int relation, result;
  };
  // left a = 3, right b = 5
  const Case cases[] = {{0x0000, 0}, {0x1000, 1}, {0x2000, 1}, {0x3000, 1}, {0x5000, 0}, {0x6000, -1}};
  for (const Case &c : cases) {
    // The left operand is pushed first, then the right one, then the type code with the relation
    // in its higher bits.
    pushPtr(a);
    pushPtr(b);
    pushInt(10 | c.relation);
    ASSERT_EQ(call(KVIF_XCMP), KV_ST_OK) << c.relation;
    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(kvint(ctx.sp), c.result) << c.relation;
    EXPECT_EQ(lastMode, c.relation);
    --ctx.sp;
  }
  pushPtr(a);
  pushPtr(b);
  // compare answers -13 to this relation, which must become an error and not be taken for a true
  // result.
  pushInt(10 | 0x4000);
  EXPECT_NE(
      messages([&] { EXPECT_EQ(call(KVIF_XCMP), KV_ST_REPORTED); }).find("General error in `xcmp' (comparison failed)"),
      std::string::npos);
  ctx.sp = stack;

  pushPtr(a);  // lower
  pushPtr(b);  // upper
  pushInt(10 | KV_TYP_VARIANT);
  ASSERT_EQ(call(KVIF_XMINMAX), KV_ST_OK);
  EXPECT_EQ(ctx.sp->p, b);
  // The maximum is found by asking the type for its greater-than relation.
  EXPECT_EQ(lastMode, 0x5000);
  --ctx.sp;
  release(a);
  release(b);
  EXPECT_EQ(live, 0);
}

TEST_F(ModuleTypes, AssignCloneTextAndBack) {
  int *a = newValue(3), *b = newValue(0);
  // The source lies below the target, so 3 is copied from a into b.
  pushPtr(a);
  pushPtr(b);
  pushInt(10);
  ASSERT_EQ(call(KVIF_XASSIGN), KV_ST_OK);
  EXPECT_EQ(*b, 3);
  pushPtr(a);
  pushPtr(nullptr);
  pushInt(10);
  // A null target gives a bare status instead of a printed error, and the arguments are still
  // removed.
  EXPECT_EQ(call(KVIF_XASSIGN), KV_ST_NULLREF);
  EXPECT_EQ(depth(), 0);

  pushPtr(a);
  pushInt(10);
  ASSERT_EQ(call(KVIF_XCLONE), KV_ST_OK);
  auto *c = static_cast<int *>(ctx.sp->p);
  // The clone is a value of its own with the same content, so it needs its own release below.
  EXPECT_NE(c, a);
  EXPECT_EQ(*c, 3);
  --ctx.sp;

  *a = 700;  // longer than the first 512-byte buffer
  pushPtr(a);
  pushInt(10);
  ASSERT_EQ(call(KVIF_XTOSTRING), KV_ST_OK);
  EXPECT_EQ(topText(), std::string(700, 'x'));
  --ctx.sp;

  pushText("abcd");
  pushInt(10);
  ASSERT_EQ(call(KVIF_XFROMSTR), KV_ST_OK);
  auto *d = static_cast<int *>(ctx.sp->p);
  EXPECT_EQ(*d, 4);
  --ctx.sp;
  pushText("");
  pushInt(10);
  // The new value exists before the text is read, so this failure has to delete it; otherwise live
  // would end at 1.
  EXPECT_EQ(call(KVIF_XFROMSTR), KV_ST_REPORTED);
  ctx.sp = stack;
  for (int *v : {a, b, c, d}) release(v);
  EXPECT_EQ(live, 0);  // the value that could not be read was released too
}

// ---- Package parameters ----

class PackageParams : public IfuncTest {
 protected:
  static inline std::vector<std::pair<std::string, int>> calls;
  static int setter(kvexecctx *ctx, void *) {  // a module routine: (name, value) on its stack
    // The name is on top and its value one slot below, the usual reversed order of arguments.
    calls.emplace_back(static_cast<const char *>(ctx->sp->p), kvint(ctx->sp - 1));
    return KV_ST_OK;
  }
  kvprocref setparam{};
  // Each entry is a single literal made of the name and one letter, so the first is `alphaE'. The
  // letter gives the type and whether the parameter can be written.
  const char *table[3] = {
      "alpha"
      "E",
      "limit"
      "M",
      "name"
      "O"};  // read int; rw int; rw string
  kvpkgparams pkg{};

  void SetUp() override {
    IfuncTest::SetUp();
    calls.clear();
    // Two parameters, described by sig as a text and then an integer. There is no setter for a
    // text value.
    setparam.kind = 2u << KVPROC_NPARSHIFT;
    setparam.sig = "si";
    setparam.target = reinterpret_cast<kvproctarget>(reinterpret_cast<void (*)()>(setter));
    pkg.pkgname = intern("pkg");
    pkg.table = table;
    pkg.tablelen = 3;
    pkg.setter = &setparam;
    model->pkgpars = &pkg;
  }
  int apply() {
    pushText("pkg");
    return call(KVIF_PKGPARAMS);
  }
};

TEST_F(PackageParams, WritableParametersAreSetOnceAndOthersWarned) {
  kvparsetting s3{intern("name"), "x", nullptr};  // no "ss" overload
  kvparsetting s2{intern("alpha"), "1", &s3};     // not writable
  kvparsetting s1{intern("limit"), " 12 ", &s2};
  kvparsetting s0{intern("lim"), "1", &s1};  // a prefix of a name only
  pkg.settings = &s0;
  std::string out = messages([&] { EXPECT_EQ(apply(), KV_ST_OK); });
  // Of the four settings just `limit' reaches the setter, with the spaces around 12 accepted.
  // `lim' must not match by being the start of `limit', `alpha' is read-only, and `name' needs a
  // setter that takes a text.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, int>>{{"limit", 12}}));
  for (const char *name : {"lim", "alpha", "name"})
    EXPECT_NE(out.find(std::string("Control parameter `pkg.") + name + "' unknown (setting ignored)"),
              std::string::npos)
        << out;
  EXPECT_EQ(depth(), 0);
  // The second call succeeds without reaching the setter again.
  EXPECT_EQ(apply(), KV_ST_OK);  // applied once
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(PackageParams, AValueOfTheWrongTypeStopsTheRun) {
  kvparsetting s{intern("limit"), "many", nullptr};
  pkg.settings = &s;
  std::string out = messages([&] { EXPECT_EQ(apply(), KV_ST_REPORTED); });
  EXPECT_NE(out.find("Control parameter `pkg.limit' cannot be initialized with `many'"), std::string::npos) << out;
  // The value is converted before the setter is called, so a bad one never reaches the module.
  EXPECT_TRUE(calls.empty());
}

// ---- Unions as integers, reals and booleans ----

using UnionConversions = IfuncTest;

TEST_F(UnionConversions, ContentsConvertByTheirType) {
  kvutype types[1] = {};
  types[0].type = KV_TYP_UNION | uint32_t{KV_TYP_FIRSTUSER} << KV_TYP_CODESHIFT;
  types[0].index = -1;
  model->types = types;
  model->nbtypes = 1;
  kvunionsetmembers(model.get(), &types[0], nullptr, 0);  // every type
  auto *u = static_cast<kvunion *>(kvvalcreate(&ctx, KV_TYP_FIRSTUSER, nullptr, 0));
  struct Case {
    int type;
    kvvalue value;
    int asInt;
    double asReal;
    int asBool;
  };
  // Reals truncate toward zero, NaN gives 0 and 1e12 stops at INT_MAX. A text is read as a number,
  // so 0x1f is 31, yet as a boolean just TRUE counts: 0x1f is false there, and TRUE is 0 as a
  // number.
  const Case cases[] = {
      {KV_TYP_INT, {.i = -7}, -7, -7.0, 1},
      {KV_TYP_REAL, {.r = -2.9}, -2, -2.9, 1},
      {KV_TYP_REAL, {.r = NAN}, 0, NAN, 1},
      {KV_TYP_REAL, {.r = 1e12}, INT_MAX, 1e12, 1},
      {KV_TYP_STRING, {.s = intern("0x1f")}, 31, 31.0, 0},
      {KV_TYP_STRING, {.s = intern("TRUE")}, 0, 0.0, 1},
      {KV_TYP_BOOL, {.i = 1}, 1, 1.0, 1},
  };
  // Copies the result slot before popping it, so that the caller can read it as an integer or as a
  // real.
  auto convert = [&](uint32_t number, int type) {
    pushPtr(u);
    pushInt(type);
    EXPECT_EQ(call(number), KV_ST_OK);
    EXPECT_EQ(depth(), 1);
    return *ctx.sp--;
  };
  for (const Case &c : cases) {
    kvvalue v = c.value;
    ASSERT_EQ(kvassignunion(&ctx, u, c.type, &v), 0) << c.type;
    kvslot i = convert(KVIF_UNION2INT, KV_TYP_FIRSTUSER);
    EXPECT_EQ(kvint(&i), c.asInt) << c.type;
    const double r = convert(KVIF_UNION2REAL, KV_TYP_FIRSTUSER).r;
    if (std::isnan(c.asReal))
      EXPECT_TRUE(std::isnan(r));
    else
      EXPECT_DOUBLE_EQ(r, c.asReal) << c.type;
    kvslot b = convert(KVIF_UNION2BOOL, KV_TYP_FIRSTUSER);
    EXPECT_EQ(kvint(&b), c.asBool) << c.type;
  }
  kvslot notUnion = convert(KVIF_UNION2INT, KV_TYP_INT);  // not a union type: 0
  EXPECT_EQ(kvint(&notUnion), 0);
  // Deleted while the type table is still in place, since the union's type code is looked up
  // there.
  kvvaldelete(&ctx, KV_TYP_FIRSTUSER, u);
  model->types = nullptr;
  model->nbtypes = 0;
}

// ---- Loops over the true entries of arrays ----

class ArrayLoops : public IfuncTest {
 protected:
  kvset *rows = nullptr, *cols = nullptr;
  kvarray *a = nullptr;
  int i = 0, j = 0;  // the loop's index variables

  void SetUp() override {
    IfuncTest::SetUp();
    // Both index sets start empty and dynamic. The array is hashed, so it holds just the cells set
    // below and a loop visits three entries, not the full grid.
    rows = kvnewset(&ctx, KV_TYP_INT | KV_TYP_DYNAMIC, 0, 0);
    cols = kvnewset(&ctx, KV_TYP_INT | KV_TYP_DYNAMIC, 0, 0);
    kvset *over[2] = {rows, cols};
    a = kvnewarray(&ctx, KV_TYP_INT | KVARR_STHASH, 2, over);
    for (auto [r, c] : {std::pair{1, 5}, {2, 6}, {2, 7}}) {
      int t[2] = {r, c};
      kvsetarrint(&ctx, a, t, 1);
    }
  }
  void TearDown() override {
    // The array goes before the sets that index it.
    kvdelrefarr(&ctx, a);
    kvdelset(&ctx, rows);
    kvdelset(&ctx, cols);
    IfuncTest::TearDown();
  }
  // Every dimension free: the result, (i, j) afterwards.
  int step(uint32_t number) {
    // The index addresses are pushed last dimension first, with the array on top. A result of 0
    // means that i and j now name an entry; anything else ends the loop.
    pushPtr(&j);
    pushPtr(&i);
    pushPtr(a);
    EXPECT_EQ(call(number), KV_ST_OK);
    EXPECT_EQ(depth(), 1);
    return kvint(ctx.sp--);
  }
  // Rows fixed to `row`, columns free (mask 2).
  int masked(uint32_t number, int row, int mask = 2) {
    // Bit 1 of the mask marks the second dimension as free, so the column is passed as an address
    // to fill, while the fixed row is passed as a value.
    pushPtr(&j);
    pushInt(row);
    pushPtr(a);
    pushInt(mask);
    const int status = call(number);
    // A failing status comes back negated, so it cannot be mistaken for the 0 or 1 of a call that
    // worked.
    if (status != KV_ST_OK) return -status;
    EXPECT_EQ(depth(), 1);
    return kvint(ctx.sp--);
  }
};

TEST_F(ArrayLoops, FirstAndNextEntryVisitEveryCellInOrder) {
  std::vector<std::pair<int, int>> seen;
  // i and j carry the position from one call to the next, so the loop must not change them in
  // between.
  for (int r = step(KVIF_ARRFIRST); r == 0; r = step(KVIF_ARRNEXT)) seen.emplace_back(i, j);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 5}, {2, 6}, {2, 7}}));
}

TEST_F(ArrayLoops, MaskedLoopsKeepTheFixedIndices) {
  std::vector<int> seen;
  for (int r = masked(KVIF_FIRSTENTM, 2); r == 0; r = masked(KVIF_NEXTENTM, 2)) seen.push_back(j);
  EXPECT_EQ(seen, (std::vector<int>{6, 7}));
  j = 0;
  EXPECT_EQ(masked(KVIF_FIRSTENTM, 3), 1);  // no cell in row 3
  // With no entry found, the free index variable keeps its old value.
  EXPECT_EQ(j, 0);
  ctx.sp = stack;
  EXPECT_NE(messages([&] {
              EXPECT_EQ(masked(KVIF_FIRSTENTM, 2, 0), -KV_ST_REPORTED);
            }).find("General error in `firstentm' (no mask!?)"),
            std::string::npos);
  ctx.sp = stack;
  pushPtr(&j);
  pushPtr(&i);
  pushPtr(nullptr);
  EXPECT_NE(messages([&] { EXPECT_EQ(call(KVIF_ARRFIRST), KV_ST_REPORTED); }).find("(array)"), std::string::npos);
}

// ---- Message domains and memory use ----

using Domains = IfuncTest;

TEST_F(Domains, DomainsGetConsecutiveIndicesAndUnknownIndicesKeepTheText) {
  std::vector<int> indices;
  for (int k = 0; k < 10; ++k) {  // beyond the first 8 slots
    pushText("kvtestdomain");
    ASSERT_EQ(call(KVIF_OPENDOM), KV_ST_OK);
    indices.push_back(kvint(ctx.sp--));
  }
  // Opening the same name ten times gives ten indices: domains are not shared by name.
  EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(model->nbmsgdom, 10);
  EXPECT_NE(ctx.localedir, nullptr);
  // 0 and 9 are the first and last open domains; 10 and -1 lie just outside and must not be used
  // to index the table.
  for (int ndx : {0, 9, 10, -1}) {
    pushText("hello");
    pushInt(ndx);
    ASSERT_EQ(call(KVIF_GETTEXT), KV_ST_OK);
    EXPECT_EQ(ctx.sp->p, intern("hello")) << ndx;  // no catalog: the text itself
    --ctx.sp;
  }
  for (int k = 0; k < model->nbmsgdom; ++k) QNLSclosemsgdom(static_cast<QNLSdomain *>(model->msgdoms[k]));
  // The domains were closed just above, so the model must not go on counting them.
  model->nbmsgdom = 0;
}

TEST_F(Domains, MemoryUseOfTheModelAndOfValues) {
  // The type goes below the value. Type 0 means that the value is a name to look up and not an
  // object to measure.
  pushInt(0);
  pushText("");
  ASSERT_EQ(call(KVIF_MEMUSE), KV_ST_OK);
  EXPECT_EQ(depth(), 1);
  EXPECT_GT(ctx.sp->r, 0.0);
  --ctx.sp;
  pushInt(0);
  pushText("*dico");  // the model's lexicon
  ASSERT_EQ(call(KVIF_MEMUSE), KV_ST_OK);
  EXPECT_GT(ctx.sp->r, 0.0);
  --ctx.sp;
  for (const char *unknown : {"*unknown", "nomodule"}) {
    pushInt(0);
    pushText(unknown);
    ASSERT_EQ(call(KVIF_MEMUSE), KV_ST_OK);
    // An unknown name is answered with -1 and not with an error, so the caller has to check for
    // it.
    EXPECT_EQ(ctx.sp->r, -1.0) << unknown;
    --ctx.sp;
  }
  kvset *s = kvnewset(&ctx, KV_TYP_INT, 1, 3);
  pushInt(KV_TYP_SET | KV_TYP_INT);
  pushPtr(s);
  ASSERT_EQ(call(KVIF_MEMUSE), KV_ST_OK);
  EXPECT_GT(ctx.sp->r, 0.0);
  kvdelset(&ctx, s);
}

// ---- Names of objects and references ----

using ObjectNames = IfuncTest;

TEST_F(ObjectNames, SetnameRecordsANameOrRefuses) {
  ASSERT_EQ(call(KVIF_NEWVAR), KV_ST_OK);
  void *var = ctx.sp->p;
  --ctx.sp;
  // The name goes deepest, then the object, then its type code on top.
  pushText("x1");
  pushPtr(var);
  pushInt(KV_TYP_MPVAR);
  ASSERT_EQ(call(KVIF_SETATTR), KV_ST_OK);
  EXPECT_EQ(depth(), 0);
  ASSERT_NE(kvgetobjattr(&ctx, var), nullptr);
  EXPECT_STREQ(reinterpret_cast<const char *>(kvgetobjattr(&ctx, var)->value), "x1");
  pushText("x");
  pushPtr(nullptr);
  pushInt(KV_TYP_MPVAR);
  EXPECT_NE(messages([&] { EXPECT_EQ(call(KVIF_SETATTR), KV_ST_REPORTED); }).find("uninitialized object (reference)"),
            std::string::npos);
  kvset *s = kvnewset(&ctx, KV_TYP_INT, 1, 2);
  pushText("s");
  pushPtr(s);
  pushInt(KV_TYP_SET | KV_TYP_INT);
  // A set cannot be given a name this way, so the call is refused although the object itself is
  // valid.
  EXPECT_NE(messages([&] { EXPECT_EQ(call(KVIF_SETATTR), KV_ST_REPORTED); }).find("E-1028"), std::string::npos);

  pushPtr(s);
  pushInt(KV_TYP_SET);
  ASSERT_EQ(call(KVIF_XINCREF), KV_ST_OK);
  EXPECT_EQ(s->nref, 2);
  // sp was not reset after the two refusals, so those calls had removed their arguments as well.
  EXPECT_EQ(depth(), 0);
  // Deleted twice because the set now has two references: the test's own and the one added by
  // KVIF_XINCREF.
  kvdelset(&ctx, s);
  kvdelset(&ctx, s);
}

}  // namespace
