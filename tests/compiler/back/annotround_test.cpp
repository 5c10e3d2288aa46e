// Annotations from source to loaded model: the compiler stores the model's pairs and those
// written before a declaration under the declared identifier, the runtime reads them back
// with KVDAgetannotations; documentation texts only with the documentation option.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvda.h"
#include "support/rtdir.h"

namespace {

using Texts = std::vector<std::string>;

class AnnotRoundTrip : public kvtest::RuntimeDir {
 protected:
  // Compiles and loads the source; the annotations with the prefix of the model or of
  // each identifier named (one list per name).
  std::vector<Texts> roundtrip(const char *options, const std::string &text, const std::vector<const char *> &idents,
                               const char *prefix = nullptr) {
    int status = compiletext(options, text);
    EXPECT_EQ(status, 0) << messages;
    kvmodel *m = KVDAloadmod((dir + "/m.bim").c_str(), "*");
    EXPECT_NE(m, nullptr);
    std::vector<Texts> lists;
    if (!m) return std::vector<Texts>(idents.size());
    for (const char *ident : idents) {
      const char *out[64];
      int n = KVDAgetannotations(m, ident, prefix, out, 64);
      lists.emplace_back(out, out + std::max(0, std::min(n, 64)));
    }
    EXPECT_EQ(KVDAunloadmod(m), 0);
    return lists;
  }
  Texts roundtrip(const char *options, const std::string &text, const char *prefix = nullptr) {
    return roundtrip(options, text, {nullptr}, prefix)[0];
  }
};

TEST_F(AnnotRoundTrip, ModelPairsSortedByName) {
  EXPECT_EQ(roundtrip("",
                      "model m\n!@zeta last\n!@author Jane\n!@mc.def c.n integer\n!@c.n 5\n"
                      "!@doc.title ignored\nwriteln(1)\nend-model\n"),
            (Texts{".author", "Jane", ".zeta", "last", "c.n", "5"}));
}

TEST_F(AnnotRoundTrip, DocumentationOnlyWithTheOption) {
  EXPECT_EQ(roundtrip("D", "model m\nversion 1.0.2\n!@doc.title T\nwriteln(1)\nend-model\n", "doc."),
            (Texts{"doc.name", "m", "doc.title", "T", "doc.version", "1.0.2"}));
}

// What is written before a declaration goes to the declared names: variables (each name of
// a list), a parameter, a constant, a routine declared ahead and one defined with a body; those before
// a declarations block go to every declaration in it.
TEST_F(AnnotRoundTrip, DeclaredIdentifiersTakeTheirAnnotations) {
  auto lists = roundtrip("",
                         "model m\nparameters\n!@note par\nN = 3\nend-parameters\n!@block all\npublic "
                         "declarations\n!@note vars\nx, y: integer\n"
                         "!@note const\nK = 3\n!@note ahead\nprocedure q\nend-declarations\n"
                         "!@note body\npublic procedure p\nwriteln(x, y, K)\nend-procedure\n"
                         "public procedure q\nwriteln(N)\nend-procedure\np\nq\nend-model\n",
                         {"x", "y", "K", "p", "q", nullptr, "N"});
  // What precedes the block goes to each of its declarations and ends with it.
  EXPECT_EQ(lists[0], (Texts{".block", "all", ".note", "vars"}));
  EXPECT_EQ(lists[1], (Texts{".block", "all", ".note", "vars"}));
  EXPECT_EQ(lists[2], (Texts{".block", "all", ".note", "const"}));
  EXPECT_EQ(lists[3], (Texts{".note", "body"}));
  EXPECT_EQ(lists[4], (Texts{".block", "all", ".note", "ahead"}));
  EXPECT_EQ(lists[5], Texts{});  // nothing is left over for the model
  EXPECT_EQ(lists[6], (Texts{".note", "par"}));
}

// Annotations before a private declaration of a model are dropped: they do not move on to
// the next identifier declared.
TEST_F(AnnotRoundTrip, PrivateDeclarationsDropTheirAnnotations) {
  auto lists = roundtrip("",
                         "model m\ndeclarations\n!@note hidden\ny: integer\nend-declarations\n"
                         "public declarations\nz: integer\nend-declarations\nwriteln(y, z)\nend-model\n",
                         {"y", "z", nullptr});
  EXPECT_EQ(lists, (std::vector<Texts>{{}, {}, {}}));
}

// With the documentation option the declarations get their generated texts beside the
// author's: a variable's type, a constant's value, a function's syntax unless written.
TEST_F(AnnotRoundTrip, DocumentationOfDeclarations) {
  auto lists = roundtrip("D",
                         "model m\npublic declarations\n!@doc.descr the count\nx: integer\nK = 3\n"
                         "end-declarations\npublic function f(a:integer, b:real):string\nreturned := \"\"\n"
                         "end-function\n!@doc.syntax g(written)\npublic procedure g\nwriteln(3)\nend-procedure\n"
                         "writeln(x, K, f(1, 2))\ng\nend-model\n",
                         {"x", "K", "f", "g"}, "doc.");
  EXPECT_EQ(lists[0], (Texts{"doc.descr", "the count", "doc.type", "integer"}));
  EXPECT_EQ(lists[1], (Texts{"doc.const", "3", "doc.type", "integer"}));
  EXPECT_EQ(lists[2], (Texts{"doc.syntax", "function f(a:integer, b:real):string"}));
  EXPECT_EQ(lists[3], (Texts{"doc.syntax", "g(written)"}));
}

// A model parameter documents its default value and its type.
TEST_F(AnnotRoundTrip, DocumentationOfModelParameters) {
  auto lists = roundtrip("D", "model m\nparameters\nN = 3\nR = 2.5\nend-parameters\nwriteln(N, R)\nend-model\n",
                         {"N", "R"}, "doc.");
  EXPECT_EQ(lists[0], (Texts{"doc.default", "3", "doc.type", "integer"}));
  EXPECT_EQ(lists[1], (Texts{"doc.default", "2.5", "doc.type", "real"}));
}

}  // namespace
