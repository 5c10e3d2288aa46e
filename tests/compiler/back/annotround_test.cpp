// Annotations from source to loaded model: the compiler stores the model's pairs, the
// runtime reads them back with KVDAgetannotations; documentation texts only with the
// documentation option.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvda.h"
#include "tests/runtime/support/rtdir.h"

namespace {

using Texts = std::vector<std::string>;

class AnnotRoundTrip : public kvtest::RuntimeDir {
 protected:

  // Compiles and loads the source; the model's annotations with the prefix.
  Texts roundtrip(const char *options, const std::string &text, const char *prefix = nullptr) {
    int status = compiletext(options, text);
    EXPECT_EQ(status, 0) << messages;
    kvmodel *m = KVDAloadmod((dir + "/m.bim").c_str(), "*");
    EXPECT_NE(m, nullptr);
    if (!m) return {};
    const char *out[64];
    int n = KVDAgetannotations(m, nullptr, prefix, out, 64);
    Texts texts(out, out + std::min(n, 64));
    EXPECT_EQ(KVDAunloadmod(m), 0);
    return texts;
  }
};

TEST_F(AnnotRoundTrip, ModelPairsSortedByName) {
  EXPECT_EQ(roundtrip("", "model m\n!@zeta last\n!@author Jane\n!@mc.def c.n integer\n!@c.n 5\n"
                          "!@doc.title ignored\nwriteln(1)\nend-model\n"),
            (Texts{".author", "Jane", ".zeta", "last", "c.n", "5"}));
}

TEST_F(AnnotRoundTrip, DocumentationOnlyWithTheOption) {
  EXPECT_EQ(roundtrip("D", "model m\nversion 1.0.2\n!@doc.title T\nwriteln(1)\nend-model\n", "doc."),
            (Texts{"doc.name", "m", "doc.title", "T", "doc.version", "1.0.2"}));
}

}  // namespace
