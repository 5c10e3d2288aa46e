// Binding the client library: named by the setting KAVRI_OCILIB (a path, or a name the
// dynamic loader finds), else libkvociclient.so in the lib/ folder of the installation
// this module belongs to. Loaded once per process, released by the unload service.
#include <cstdlib>
#include <string>

#include "kvplat_dl.h"
#include "kvplat_fs.h"
#include "ocimod.h"

ocifcts oci;
bool oci_filedb = false;

namespace {

void *library = nullptr;
std::string library_name;
std::string load_error;

// The installation root holds lib/ beside the folder of the modules.
std::string default_library() {
  std::string dir = kvplat::module_dir_of(reinterpret_cast<const void *>(&default_library));
  const size_t slash = dir.rfind('/');
  const std::string root = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
  return root + "/lib/libkvociclient.so";
}

// The loader's text as the messages show it: trailing blanks and one final period removed.
std::string loader_text(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

template <class Fn>
bool bind(Fn *slot, const char *name) {
  *slot = reinterpret_cast<Fn>(kvplat::lib_symbol(library, name));
  return *slot != nullptr;
}

// 0, or the position of the first call the library lacks.
int bind_all() {
  int k = 0;
  if (++k, !bind(&oci.EnvNlsCreate, "OCIEnvNlsCreate")) return k;
  if (++k, !bind(&oci.HandleAlloc, "OCIHandleAlloc")) return k;
  if (++k, !bind(&oci.HandleFree, "OCIHandleFree")) return k;
  if (++k, !bind(&oci.Logon, "OCILogon")) return k;
  if (++k, !bind(&oci.Logoff, "OCILogoff")) return k;
  if (++k, !bind(&oci.ErrorGet, "OCIErrorGet")) return k;
  if (++k, !bind(&oci.StmtPrepare, "OCIStmtPrepare")) return k;
  if (++k, !bind(&oci.StmtExecute, "OCIStmtExecute")) return k;
  if (++k, !bind(&oci.DefineByPos, "OCIDefineByPos")) return k;
  if (++k, !bind(&oci.BindByName, "OCIBindByName")) return k;
  if (++k, !bind(&oci.StmtFetch2, "OCIStmtFetch2")) return k;
  if (++k, !bind(&oci.StmtGetBindInfo, "OCIStmtGetBindInfo")) return k;
  if (++k, !bind(&oci.ParamGet, "OCIParamGet")) return k;
  if (++k, !bind(&oci.TransCommit, "OCITransCommit")) return k;
  if (++k, !bind(&oci.TransRollback, "OCITransRollback")) return k;
  if (++k, !bind(&oci.AttrGet, "OCIAttrGet")) return k;
  return 0;
}

}  // namespace

int ocibindlib(const char **libname, const char **error) {
  if (library) return 0;
  const char *setting = std::getenv("KAVRI_OCILIB");
  library_name = setting && *setting ? setting : default_library();
  *libname = library_name.c_str();
  load_error.clear();
  library = kvplat::lib_open(library_name.c_str(), &load_error);
  if (!library) {
    load_error = loader_text(load_error);
    *error = load_error.c_str();
    return -1;
  }
  if (const int missing = bind_all()) {
    kvplat::lib_close(library);
    library = nullptr;
    oci = ocifcts{};
    return missing;
  }
  oci_filedb = kvplat::lib_symbol(library, "kvociclient_filedb") != nullptr;
  return 0;
}

void ociunbindlib() {
  if (library) kvplat::lib_close(library);
  library = nullptr;
  oci = ocifcts{};
  oci_filedb = false;
}

int ocifail(kvexecctx *ctx, const char *msgid) { return kvmod_error(ctx, oci_messages, msgid); }

void ocireport(kvexecctx *ctx, ocicontext *c) {
  if (!c->env) return;
  void *handle = c->err ? static_cast<void *>(c->err) : static_cast<void *>(c->env);
  const ub4 type = c->err ? OCI_HTYPE_ERROR : OCI_HTYPE_ENV;
  OraText text[256];
  sb4 code = 0;
  for (ub4 record = 1; oci.ErrorGet(handle, record, nullptr, &code, text, sizeof text, type) == OCI_SUCCESS; ++record) {
    text[sizeof text - 1] = '\0';
    kvmod_ni()->dispmsg(ctx, "%s", reinterpret_cast<const char *>(text));
  }
}

int ocicheck(kvexecctx *ctx, ocicontext *c, sword status) {
  const bool verbose = (c->flags & OCI_F_VERBOSE) != 0;
  if (status == OCI_SUCCESS) return 1;
  if (status == OCI_SUCCESS_WITH_INFO) {
    if (verbose) ocireport(ctx, c);
    return 1;
  }
  if (status == OCI_ERROR && verbose) ocireport(ctx, c);
  return 0;
}
