// Annotation queries of a loaded model: the model's and an identifier's pairs, prefix
// selection, a caller's array too small for every pair, absent or malformed symbols,
// and the names of the annotated identifiers; on files of the test-only BIM builder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "kvda.h"
#include "runtime/exec/bimload.h"
#include "runtime/exec/kvinstr.h"
#include "support/bimbuilder.h"
#include "support/rtdir.h"

namespace {

using kvtest::BimBuilder;
using Texts = std::vector<std::string>;

class AnnotQuery : public kvtest::RuntimeDir {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RuntimeDir::SetUp());
    BimBuilder b;
    b.minimal();
    b.metatexts("!@", {".author", "me", "doc.a", "1", "doc.b", "2", "doc.bb", "3", "mc.x", "4"});
    b.metatexts("!@N", {".descr", "the n"});
    b.metaints("!@bad", {1, 2, 3, 4});
    b.sym("N", KVBIM_S_CONST | 1, {42});
    b.code = {kvhdr_word0(), kvhdr_word1(0, 4), kvhdr_word2(0), 0, KVOP_RET};
    ASSERT_EQ(b.write(path("m.bim")), 0);
    model = loadfile("m.bim");
    ASSERT_NE(model, nullptr) << messages;
  }

  // The texts copied into an array of n entries, and the result.
  std::pair<int, Texts> get(const char *ident, const char *prefix, int n) {
    std::vector<const char *> out(static_cast<size_t>(n > 0 ? n : 1), "untouched");
    int result = KVDAgetannotations(model, ident, prefix, out.data(), n);
    Texts texts;
    for (int i = 0; i < n; ++i) texts.push_back(out[static_cast<size_t>(i)] ? out[static_cast<size_t>(i)] : "null");
    return {result, texts};
  }

  kvmodel *model = nullptr;
};

TEST_F(AnnotQuery, ModelPairsByPrefix) {
  auto all = get(nullptr, nullptr, 10);
  EXPECT_EQ(all.first, 10);
  EXPECT_EQ(all.second, (Texts{".author", "me", "doc.a", "1", "doc.b", "2", "doc.bb", "3", "mc.x", "4"}));
  EXPECT_EQ(get("", "", 10), all);
  auto doc = get(nullptr, "doc.b", 6);
  EXPECT_EQ(doc.first, 4);
  EXPECT_EQ(doc.second, (Texts{"doc.b", "2", "doc.bb", "3", "untouched", "untouched"}));
  EXPECT_EQ(get(nullptr, "zz", 2).first, 0);
}

TEST_F(AnnotQuery, SmallArraysGetWholePairsAndTheFullCount) {
  auto three = get(nullptr, "doc.", 3);
  EXPECT_EQ(three.first, 6);
  EXPECT_EQ(three.second, (Texts{"doc.a", "1", "untouched"}));
  EXPECT_EQ(get(nullptr, "doc.", 0).first, 6);
}

TEST_F(AnnotQuery, IdentifierPairsAndAbsentOrMalformedSymbols) {
  EXPECT_EQ(get("N", nullptr, 2), (std::pair<int, Texts>{2, {".descr", "the n"}}));
  EXPECT_EQ(get("missing", nullptr, 2), (std::pair<int, Texts>{0, {"null", "null"}}));
  EXPECT_EQ(get("bad", nullptr, 2), (std::pair<int, Texts>{0, {"null", "null"}}));
  EXPECT_EQ(get("missing", nullptr, 1), (std::pair<int, Texts>{0, {"untouched"}}));
}

TEST_F(AnnotQuery, AnnotatedIdentifierNames) {
  uint64_t iter = 0;
  Texts names;
  while (const char *name = KVDAgetnextanident(model, &iter)) names.push_back(name);
  EXPECT_EQ(names, (Texts{"N", "bad"}));
  EXPECT_EQ(iter, 0u);
}

}  // namespace
