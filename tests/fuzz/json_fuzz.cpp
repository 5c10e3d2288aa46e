// libFuzzer target of kvxml's JSON reader and writer: any bytes are loaded as a JSON file
// by a fixed model, which saves what it read as XML and as JSON, as loaded, copied whole
// and once a query has unpacked its values (the texts must be the same), saves it and
// requires it to load again (JSON of the writer's that does not load is a fault), saves the tree as XML (member names
// that are no XML names kept in attributes) and loads that, parses the input with jsonparse, and has the test module
// jsonclient parse it through kvxml's published reader with callbacks that trace every value. All must end in messages
// at worst, never a crash, a hang or a sanitizer report. kvxml, kvsystem and jsonclient are linked in (registered as
// static modules) so that their code is covered; files stay in the runtime's temporary directory. Built only with clang
// (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "kvda.h"
#include "kvda_const.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int kvsystem_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);
extern "C" int kvxml_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);
extern "C" int jsonclient_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

const char kModel[] =
    "model jsonfuzz\n"
    "uses \"kvxml\", \"kvsystem\", \"jsonclient\"\n"
    "declarations\n"
    "  d, e: xmldoc\n"
    "  public xml1, xml2, xml3, json1, json2, json3: text\n"
    "  L: list of integer\n"
    "  F: array(range) of string\n"
    "  nvalues, status: integer\n"
    "  trace: string\n"
    "end-declarations\n"
    "public function onscalar(x: integer, key: text, kind: integer, value: text): integer\n"
    "  nvalues += 1\n"
    "end-function\n"
    "public function onopen(x: integer, key: text): integer\n"
    "  nvalues += 1\n"
    "end-function\n"
    "setparam(\"ioctrl\", true)\n"
    "jsonload(d, \"tmp:in.json\")\n"
    "status := getparam(\"iostatus\")\n"
    "save(d, \"text:xml1\")\n"
    "jsonsave(d, \"text:json1\")\n"
    "e := d\n"
    "save(e, \"text:xml2\")\n"
    "jsonsave(e, \"text:json2\")\n"
    "getnodes(d, \"//node()\", L)\n"
    "save(d, \"text:xml3\")\n"
    "jsonsave(d, \"text:json3\")\n"
    "if xml1 <> xml2 or json1 <> json2 or xml1 <> xml3 or json1 <> json3 then\n"
    "  exit(4)\n"
    "end-if\n"
    "if status = 0 then\n"
    "  save(d, \"tmp:out.xml\")\n"
    "  jsonsave(d, \"tmp:out.json\")\n"
    "  if getparam(\"iostatus\") = 0 then\n"
    "    jsonload(d, \"tmp:out.json\")\n"
    "    if getparam(\"iostatus\") <> 0 then\n"
    "      exit(3)\n"
    "    end-if\n"
    "  end-if\n"
    "  load(d, \"tmp:out.xml\")\n"
    "end-if\n"
    "F(JSON_FCT_TEXT) := \"onscalar\"\n"
    "F(JSON_FCT_OPEN_OBJ) := \"onopen\"\n"
    "F(JSON_FCT_OPEN_ARR) := \"onopen\"\n"
    "fopen(\"tmp:in.json\", F_INPUT)\n"
    "nvalues := jsonparse(F, 0)\n"
    "fclose(F_INPUT)\n"
    "trace := jsonclientparse(\"tmp:in.json\", 0)\n"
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
    if (KVDAregstatdso("kvsystem", kvsystem_init) != 0 || KVDAregstatdso("kvxml", kvxml_init) != 0 ||
        KVDAregstatdso("jsonclient", jsonclient_init) != 0)
      abort();
    if (KVDAsetdefstream(nullptr, 2, "null:") != 0 || KVDAsetdefstream(nullptr, 8, "null:") != 0) abort();
    const std::string source = tmpFile("tmp:jsonfuzz.kav");
    kvfuzz::writeFile(source, reinterpret_cast<const uint8_t *>(kModel), sizeof kModel - 1);
    if (KVDAcompmod("", "tmp:jsonfuzz.kav", "tmp:jsonfuzz.bim", nullptr) != 0) abort();
    kvmodel *m = KVDAloadmod("tmp:jsonfuzz.bim", nullptr);
    if (!m) abort();
    return m;
  }();
  return model;
}

}  // namespace

extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=1024"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvmodel *model = start();
  static const std::string input = tmpFile("tmp:in.json");
  kvfuzz::writeFile(input, data, size);
  int exitcode = 0;
  // With I/O control on, a failed load or save is a status the model reads, never an end;
  // exit code 3: the JSON the writer produced did not load again; 4: the tree as loaded,
  // its copy and the tree unpacked saved differently.
  if (KVDArunmod(model, &exitcode, "") != 0 || exitcode == 3 || exitcode == 4) abort();
  return 0;
}
