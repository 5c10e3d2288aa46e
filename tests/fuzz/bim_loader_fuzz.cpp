// libFuzzer target of the BIM reader: any bytes loaded as a model must end as a model
// or as a failure that printed a numbered runtime message, never a crash, a fatal
// message or a read outside the file. The first byte chooses the input: the bytes as
// they are, or a valid sample file (built once by the test BIM builder) with the rest
// xor'ed into its body, so that mutations reach every section behind the header. Signed
// and encrypted files go through the real kvssl (linked in with kvsystem, registered as
// static modules): with the next bits the
// file is loaded under V with the test key of the golden file (the module's default key)
// or with its password file as the key data, so that hostile key blocks and signatures
// reach the module. Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kvda.h"
#include "kvda_rt.h"
#include "runtime/exec/kvexec.h"
#include "runtime/exec/kvinstr.h"
#include "runtime/foundation/defstreams.h"
#include "support/bimbuilder.h"

extern "C" int kvsystem_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);
extern "C" int kvssl_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

std::string scratch(const char *file) {
  static std::string dir = [] {
    char pattern[] = "/tmp/kvbimfuzzXXXXXX";
    const char *made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return dir + "/" + file;
}

std::string read_all(const std::string &path, std::streamoff from = 0) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(from);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::streamoff size_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

// A model with strings, data blocks of every kind, code, symbols and debug tables.
std::string sample_file() {
  kvtest::BimBuilder b;
  b.metarefs(KVBIM_M_DREFS, {0, kvbim_ref(KVBIM_TAG_GLOBAL, 0)});
  b.metaints(KVBIM_M_DBGLIFIS, {1, 0xffffff});
  b.metaints(KVBIM_M_DBGADRS, {4, 8});
  b.metatexts(KVBIM_M_DBGFILES, {"m.kav"});
  b.metaints(KVBIM_M_SHARED, {KVBIM_S_SCALAR | 1, static_cast<int32_t>(kvbim_ref(KVBIM_TAG_GLOBAL, 0))});
  b.globbytes = 8;
  b.globptrs = 1;
  b.nbutypes = 5;
  b.nbfwd = 1;
  b.sym("N", KVBIM_S_CONST | 1, {42});
  b.sym("R", KVBIM_S_CONST | 2, {0, 0x40091eb8u});
  b.sym("S", KVBIM_S_CONST | 3, {b.str("text")});
  b.sym("g", KVBIM_S_SCALAR | 1, {kvbim_ref(KVBIM_TAG_GLOBAL, 0)});
  const uint32_t types = b.ints({1, 2});
  const uint32_t names = b.texts({"a", "b"});
  b.sym("rec", KVBIM_S_UTYPE | 10, {KVBIM_S_RECORD | 2u << KVBIM_DEF_COUNTSHIFT, types, names});
  b.sym("f", KVBIM_S_ROUTINE, {kvbim_ref(KVBIM_TAG_CODE, 0), 0, b.str("")});
  b.sym("T", KVBIM_S_SET | 1, {kvbim_altref(KVBIM_TAG_GLOBAL, 0)});
  b.sym("%00b", KVBIM_S_UTYPE | 11, {KVBIM_S_ARRAY | 2 | 1u << KVBIM_DEF_COUNTSHIFT, b.texts({"T"})});
  b.sym("%00c", KVBIM_S_UTYPE | 12, {KVBIM_S_REFCSR | 10});
  b.sym("%00d", KVBIM_S_UTYPE | 13, {KVBIM_S_UNION | 2u << KVBIM_DEF_COUNTSHIFT, b.ints({1, 3})});
  b.sym("%00e", KVBIM_S_UTYPE | 14, {KVBIM_S_LIST | 2});
  b.code = {
      kvhdr_word0(), kvhdr_word1(1, 4), kvhdr_word2(0), 0, kvi_make(KVOP_PUSHGI, 1), 1, kvi_make(KVOP_STORELI, 0, 1),
      KVOP_RET};
  const std::string path = scratch("sample.bim");
  if (b.write(path) != 0) abort();
  return read_all(path);
}

// kvssl's directory holds the golden file's key as the module's default key.
void use_golden_key() {
  const std::string ssldir = scratch("ssl");
  std::filesystem::create_directories(ssldir);
  std::filesystem::copy_file(std::string(KAVRI_FUZZ_GOLDEN_DIR) + "/golden.key", ssldir + "/personal.key",
                             std::filesystem::copy_options::overwrite_existing);
  setenv("KAVRI_SSL", ssldir.c_str(), 1);
}

void write_input(const std::string &bytes) {
  std::ofstream(scratch("input.bim"), std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string sample = [] {
    use_golden_key();
    if (KVDAinit() != 0) abort();
    if (KVDAregstatdso("kvsystem", kvsystem_init) != 0 || KVDAregstatdso("kvssl", kvssl_init) != 0) abort();
    if (kvseterrstream(nullptr, scratch("messages.txt").c_str()) != 0) abort();
    return sample_file();
  }();
  if (size == 0) return 0;
  std::string input;
  if (data[0] & 1) {
    input = sample;
    for (size_t i = 1; i < size; ++i) input[(80 + i - 1) % input.size()] ^= static_cast<char>(data[i]);
  } else {
    input.assign(reinterpret_cast<const char *>(data + 1), size - 1);
  }
  write_input(input);
  const std::streamoff before = size_of(scratch("messages.txt"));
  static const std::string key = std::string(KAVRI_FUZZ_GOLDEN_DIR) + "/golden.key";
  static const std::string password = std::string(KAVRI_FUZZ_GOLDEN_DIR) + "/golden.pw";
  const char *options = data[0] & 4 ? (data[0] & 2 ? "V l" : "V") : (data[0] & 2 ? "l" : nullptr);
  const char *keydata = data[0] & 4 ? (data[0] & 8 ? password.c_str() : key.c_str()) : nullptr;
  kvmodel *model = KVDAloadmodsec(scratch("input.bim").c_str(), "*", options, nullptr, keydata, nullptr);
  if (model) {
    kvfreemodel(model);
    return 0;
  }
  const std::string messages = read_all(scratch("messages.txt"), before);
  if (messages.find("Kavri: E-") == std::string::npos) abort();  // a failure must say why
  return 0;
}
