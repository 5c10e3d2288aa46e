// The client's handles: an environment owns its error, statement and service-context
// handles; a statement owns its binds, defines and column descriptors. Every handle
// starts with a mark and its type, so that a call can refuse a handle of another kind.
#ifndef KVOCI_OCIHANDLES_H
#define KVOCI_OCIHANDLES_H

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kvociclient.h"
#include "ociback.h"

namespace kvoci_client {

constexpr ub4 kHandleMark = 0x4b564f43;

struct Handle {
  explicit Handle(ub4 t) : type(t) {}
  virtual ~Handle() { mark = 0; }
  ub4 mark = kHandleMark;
  ub4 type;
};

struct ErrorRecord {
  sb4 code;
  std::string text;
};

// Where a call leaves its error records: an error handle, or the environment.
struct Records : Handle {
  using Handle::Handle;
  std::vector<ErrorRecord> records;
};

struct Env : Records {
  Env() : Records(OCI_HTYPE_ENV) {}
  ~Env() override;
  void *usermem = nullptr;
  std::set<Handle *> children;
};

struct Child : Records {
  Child(ub4 t, Env *e) : Records(t), env(e) {}
  void *usermem = nullptr;
  Env *env;
  ~Child() override;
};

struct Stmt;

struct SvcCtx : Child {
  explicit SvcCtx(Env *e) : Child(OCI_HTYPE_SVCCTX, e) {}
  ~SvcCtx() override;
  std::unique_ptr<Connection> conn;
  std::set<Stmt *> users;  // statements whose results come from this connection
};

// Where a bind reads, or a define writes, element k of its array.
struct Slot : Handle {
  using Handle::Handle;
  char *value = nullptr;
  sb4 size = 0;
  ub2 dty = 0;
  sb2 *ind = nullptr;
  ub2 *len = nullptr;
  ub2 *rcode = nullptr;
};

struct Bind : Slot {
  Bind() : Slot(OCI_HTYPE_BIND) {}
  std::string name;
};

struct Define : Slot {
  Define() : Slot(OCI_HTYPE_DEFINE) {}
  ub4 position = 0;
};

struct ParamDesc : Handle {
  ParamDesc() : Handle(OCI_DTYPE_PARAM) {}
  ub2 data_type = SQLT_CHR;
};

struct Stmt : Child {
  explicit Stmt(Env *e) : Child(OCI_HTYPE_STMT, e) {}
  ~Stmt() override;
  void close_result();
  std::string sql;
  Placeholders placeholders;
  std::vector<std::unique_ptr<Bind>> binds;
  std::vector<std::unique_ptr<Define>> defines;
  std::vector<std::unique_ptr<ParamDesc>> params;
  std::unique_ptr<Query> query;  // the open result of the last execution
  SvcCtx *source = nullptr;      // the connection it came from
  bool prepared = false;
  int columns = 0;
  ub4 rows = 0;  // rows of the last fetch, or rows changed
};

}  // namespace kvoci_client

#endif
