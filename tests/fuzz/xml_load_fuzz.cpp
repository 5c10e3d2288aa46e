// libFuzzer target of kvxml's reader and writers: any bytes are loaded as an XML file by
// a fixed model, which saves what it read in the recorded layout and loads that again,
// saves the tree as JSON (comments, processing instructions and mixed children left out)
// and requires that JSON to load again, then streams the input through xmlparse with
// functions bound, from a decoding stream and from a raw one (a declared encoding
// applied by the stream or by expat). All must end in messages at worst, never a crash,
// a hang or a sanitizer report; JSON of the writer's that does not load is a fault. kvxml
// and kvsystem are linked in (registered as static modules) so that their code is
// covered; files stay in the runtime's temporary directory.
// Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "kvda.h"
#include "kvda_const.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int kvsystem_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);
extern "C" int kvxml_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

const char kModel[] =
    "model xmlfuzz\n"
    "uses \"kvxml\", \"kvsystem\"\n"
    "declarations\n"
    "  d, j: xmldoc\n"
    "  F: array(range) of string\n"
    "  r, n: integer\n"
    "end-declarations\n"
    "public function ontext(x: integer, kind: integer, t: text): integer\n"
    "  n += getsize(t)\n"
    "end-function\n"
    "public function ondecl(x: integer, v: text, e: text, s: integer): integer\n"
    "  n += getsize(e)\n"
    "end-function\n"
    "public function onopen(x: integer, name: text, na: integer): integer\n"
    "  n += na\n"
    "end-function\n"
    "setparam(\"ioctrl\", true)\n"
    "load(d, \"tmp:in.xml\")\n"
    "if getparam(\"iostatus\") = 0 then\n"
    "  jsonsave(d, \"tmp:out.json\")\n"
    "  if getparam(\"iostatus\") = 0 then\n"
    "    jsonload(j, \"tmp:out.json\")\n"
    "    if getparam(\"iostatus\") <> 0 then\n"
    "      exit(3)\n"
    "    end-if\n"
    "  end-if\n"
    "  save(d, \"tmp:out.xml\")\n"
    "  load(d, \"tmp:out.xml\")\n"
    "end-if\n"
    "F(XML_FCT_DECL) := \"ondecl\"\n"
    "F(XML_FCT_TXT) := \"ontext\"\n"
    "F(XML_FCT_COM) := \"ontext\"\n"
    "F(XML_FCT_OPEN_ELT) := \"onopen\"\n"
    "forall(f in [\"tmp:in.xml\", \"enc:RAW,tmp:in.xml\"]) do\n"
    "  fopen(f, F_INPUT)\n"
    "  r := xmlparse(F, 1, 0)\n"
    "  fclose(F_INPUT)\n"
    "end-do\n"
    "end-model\n";

std::string tmpFile(const char *name) {
  char path[4096];
  if (KVDApathcheck(name, path, sizeof path, 2) != 0) abort();
  return path;
}

kvmodel *start() {
  static kvmodel *model = [] {
    if (KVDAinit() != 0) abort();
    if (KVDAsetrestrictions(KVRESTR_ALLTMP | KVRESTR_NOWRITEDSO) != 0) abort();
    if (KVDAregstatdso("kvsystem", kvsystem_init) != 0 || KVDAregstatdso("kvxml", kvxml_init) != 0) abort();
    if (KVDAsetdefstream(nullptr, 2, "null:") != 0 || KVDAsetdefstream(nullptr, 8, "null:") != 0) abort();
    const std::string source = tmpFile("tmp:xmlfuzz.kav");
    kvfuzz::writeFile(source, reinterpret_cast<const uint8_t *>(kModel), sizeof kModel - 1);
    if (KVDAcompmod("", "tmp:xmlfuzz.kav", "tmp:xmlfuzz.bim", nullptr) != 0) abort();
    kvmodel *m = KVDAloadmod("tmp:xmlfuzz.bim", nullptr);
    if (!m) abort();
    return m;
  }();
  return model;
}

}  // namespace

extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=1024"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvmodel *model = start();
  static const std::string input = tmpFile("tmp:in.xml");
  kvfuzz::writeFile(input, data, size);
  int exitcode = 0;
  // With I/O control on, a failed load or save is a status the model reads, never an end;
  // exit code 3: the JSON the writer produced did not load again.
  if (KVDArunmod(model, &exitcode, "") != 0 || exitcode == 3) abort();
  return 0;
}
