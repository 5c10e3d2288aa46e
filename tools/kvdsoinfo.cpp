// kvdsoinfo: prints the description table of a module as the runtime sees it once the
// module is loaded: its constants, named routines, types, parameters and I/O drivers,
// one tab-separated record a line. The reference pages of docs/modules/ are generated
// from this output (tools/module_docs.py), so that they list what the modules hold.
//
//   kvdsoinfo NAME...      NAME as in `uses "NAME"' (searched like any module)
//
// Records (fields after the first, tab-separated):
//   module     name, version, lowest compatible version
//   needs      name of a module this one needs
//   constant   name, type, value
//   routine    name, procedure | function, result type, parameter count, signature
//   type       name, property word (hexadecimal)
//   parameter  name, type, access (r, w, rw), description
//   driver     name, description
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "kvda.h"
#include "kvda_ni.h"

namespace {

// The language's name of a base type code (result types and parameter types).
std::string baseTypeName(int type) {
  switch (type & KV_TYP_BASEMASK) {
    case KV_TYP_NONE:
      return "";
    case KV_TYP_INT:
      return "integer";
    case KV_TYP_REAL:
      return "real";
    case KV_TYP_STRING:
      return "string";
    case KV_TYP_BOOL:
      return "boolean";
    case KV_TYP_MPVAR:
      return "mpvar";
    case KV_TYP_LINCTR:
      return "linctr";
    default:
      return "type " + std::to_string(type & KV_TYP_BASEMASK);
  }
}

// A routine's result: a basic type from its type word, else the name written before
// the ':' of its signature (module types, structured results).
std::string resultType(int type, const char *signature) {
  const std::string basic = baseTypeName(type);
  if ((type & KV_TYP_BASEMASK) <= KV_TYP_LINCTR) return basic;
  const char *colon = signature ? std::strchr(signature, ':') : nullptr;
  return colon ? std::string(signature, colon) : basic;
}

void printConstants(struct kvdsorec *m) {
  const char *name = nullptr;
  int type = 0;
  kvvalue v{};
  for (uint64_t i = 0; (i = KVDAgetnextdsoconst(m, i, &name, &type, &v)) != 0;) {
    std::string value;
    switch (type & KV_TYP_BASEMASK) {
      case KV_TYP_INT:
        value = std::to_string(v.i);
        break;
      case KV_TYP_BOOL:
        value = v.i ? "true" : "false";
        break;
      case KV_TYP_REAL: {
        char buf[64];
        KVDArealtostr(buf, sizeof buf, nullptr, v.r);
        value = buf;
        break;
      }
      case KV_TYP_STRING:
        value = v.s ? v.s : "";
        break;
      default:
        break;
    }
    std::printf("constant\t%s\t%s\t%s\n", name, baseTypeName(type).c_str(), value.c_str());
  }
}

void printRoutines(struct kvdsorec *m) {
  const char *name = nullptr, *sig = nullptr;
  int nparams = 0, type = 0;
  for (uint64_t i = 0; (i = KVDAgetnextdsoproc(m, i, &name, &sig, &nparams, &type)) != 0;) {
    const std::string result = resultType(type, sig);
    std::printf("routine\t%s\t%s\t%s\t%d\t%s\n", name, result.empty() ? "procedure" : "function", result.c_str(),
                nparams, sig ? sig : "");
  }
}

void printTypes(struct kvdsorec *m) {
  const char *name = nullptr;
  int props = 0;
  for (uint64_t i = 0; (i = KVDAgetnextdsotype(m, i, &name, &props)) != 0;)
    std::printf("type\t%s\t%#x\n", name, static_cast<unsigned>(props));
}

const char *access(int typeflags) {
  const bool readable = typeflags & KVDSO_PAR_READ, writable = typeflags & KVDSO_PAR_WRITE;
  return readable && writable ? "rw" : readable ? "r" : writable ? "w" : "";
}

void printParameters(struct kvdsorec *m) {
  const char *name = nullptr, *descr = nullptr;
  int flags = 0;
  for (uint64_t i = 0; (i = KVDAgetnextdsoparam(m, i, &name, &descr, &flags)) != 0;)
    std::printf("parameter\t%s\t%s\t%s\t%s\n", name, baseTypeName(flags).c_str(), access(flags), descr ? descr : "");
}

void printDrivers(const char *module) {
  const char *name = nullptr, *owner = nullptr, *info = nullptr;
  for (struct kviodrv *d = KVDAgetnextiodrv(nullptr, &name, &owner, &info); d;
       d = KVDAgetnextiodrv(d, &name, &owner, &info))
    if (owner && std::strcmp(owner, module) == 0) std::printf("driver\t%s\t%s\n", name, info ? info : "");
}

void printModule(const char *name, struct kvdsorec *m) {
  int version = 0, lowest = 0;
  KVDAgetdsoprop(m, 2, &version);
  KVDAgetdsoprop(m, 16, &lowest);
  auto text = [](int v) {
    return std::to_string(v / 1000000) + "." + std::to_string(v / 1000 % 1000) + "." + std::to_string(v % 1000);
  };
  std::printf("module\t%s\t%s\t%s\n", name, text(version).c_str(), text(lowest).c_str());
  const char *dep = nullptr;
  for (void *it = KVDAgetnextdsodep(m, nullptr, &dep); it; it = KVDAgetnextdsodep(m, it, &dep))
    std::printf("needs\t%s\n", dep);
  printConstants(m);
  printRoutines(m);
  printTypes(m);
  printParameters(m);
  printDrivers(name);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs("Usage: kvdsoinfo NAME...\nPrints the description table of each module.\n", argc < 2 ? stderr : stdout);
    return argc < 2 ? 64 : 0;
  }
  if (KVDAinit() != 0) {
    std::fputs("kvdsoinfo: the runtime could not start\n", stderr);
    return 1;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    struct kvdsorec *m = KVDApreloaddso(argv[i]);
    if (!m) {
      status = 1;  // the runtime said why
      continue;
    }
    printModule(argv[i], m);
  }
  KVDAfinish();
  return status;
}
