// kvoci's shared declarations: the per-run context (kept in the client environment's user
// memory), connections, the bound client calls, and the reporting of client statuses.
#ifndef KVOCI_OCIMOD_H
#define KVOCI_OCIMOD_H

#include <cstdint>

#include "client/kvociclient.h"
#include "kvmod_msg.h"
#include "kvmod_ni.h"
#include "kvmod_systext.h"

struct ociconn {
  int id;
  OCISvcCtx *svc;
  char *buffer;  // transfer buffer (process heap)
  int bufsize;
  ociconn *next;
};

// Flags of the context.
constexpr int OCI_F_VERBOSE = 0x1, OCI_F_NDXCOL = 0x2, OCI_F_AUTOCOMMIT = 0x4, OCI_F_DEBUG = 0x8, OCI_F_NODEBUG = 0x10,
              OCI_F_AUTONDX = 0x20;

struct ocicontext {
  int nconn;
  OCIEnv *env;
  OCIError *err;
  ociconn *conns;  // newest first
  ociconn *current;
  void *sql;   // statement text set by the driver
  void *dest;  // object of the driver
  int dtype;
  void *dlayout;
  int flags;
  int success;
  int colsize;
  int truncsize;
  int firstndx;
  int rowcnt;
  int rowxfr;
  kvmod_systext sys;  // kvsystem's texts, when the model uses kvsystem
  int bufsize;
};
constexpr int OCI_CONTEXT_BYTES = 128;
static_assert(sizeof(ocicontext) <= OCI_CONTEXT_BYTES, "the context lives in the environment's user memory");

// The client calls, bound from the client library by ocibindlib.
struct ocifcts {
  decltype(&OCIEnvNlsCreate) EnvNlsCreate;
  decltype(&OCIHandleAlloc) HandleAlloc;
  decltype(&OCIHandleFree) HandleFree;
  decltype(&OCILogon) Logon;
  decltype(&OCILogoff) Logoff;
  decltype(&OCIErrorGet) ErrorGet;
  decltype(&OCIStmtPrepare) StmtPrepare;
  decltype(&OCIStmtExecute) StmtExecute;
  decltype(&OCIDefineByPos) DefineByPos;
  decltype(&OCIBindByName) BindByName;
  decltype(&OCIStmtFetch2) StmtFetch2;
  decltype(&OCIStmtGetBindInfo) StmtGetBindInfo;
  decltype(&OCIParamGet) ParamGet;
  decltype(&OCITransCommit) TransCommit;
  decltype(&OCITransRollback) TransRollback;
  decltype(&OCIAttrGet) AttrGet;
};

extern kvmod_messages oci_messages;
extern ocifcts oci;
// Whether the bound library is our own, whose logons open database files.
extern bool oci_filedb;
// Bit 0x20 of the host's restrictions: no database access.
extern bool oci_restricted;

// 0 bound; -1 the library cannot be loaded (*error: the loader's text); 1 to 16 the
// position of the first missing call (the library is released again).
int ocibindlib(const char **libname, const char **error);
void ociunbindlib();

// Prints a module message; gives the status a routine ends with after it.
int ocifail(kvexecctx *ctx, const char *msgid);
// Prints every error record of the context's error handle (or its environment).
void ocireport(kvexecctx *ctx, ocicontext *c);
// 1 to go on after a client status, 0 when it failed (reported with ociverbose).
int ocicheck(kvexecctx *ctx, ocicontext *c, sword status);

// The column size (bytes) and the buffer size (bytes, from kilobytes) that a setting
// of ocicolsize or ocibufsize gives.
int ocicolsizefor(int64_t value);
int ocibufsizefor(int64_t kilobytes);

// The context's creation and release (service 1).
ocicontext *ocinewcontext(kvexecctx *ctx);
void ocifreecontext(ocicontext *c);
// Closes a connection that has left the list; false when the client failed to.
bool ocicloseconn(kvexecctx *ctx, ocicontext *c, ociconn *conn);

// Logs on with a connection string "user/password@db" as OCIlogon does.
int ociconnect(kvexecctx *ctx, ocicontext *c, const char *connection);

// The `oci` driver's definitions (service 8).
extern kviodrvdef oci_drivers[];

// Statements: the handle is freed with its holder.
struct ocistmt {
  OCIStmt *stmt = nullptr;
  ocistmt() = default;
  ocistmt(const ocistmt &) = delete;
  ocistmt &operator=(const ocistmt &) = delete;
  ~ocistmt();
};
// ocisuccess, ocitruncsize, ocirowcnt and ocirowxfr back to 0 as a statement starts.
void ociresetoutcome(ocicontext *c);
// Commit-on-success while ociautocommit is set.
ub4 ociexecmode(const ocicontext *c);
// Allocates and prepares a statement on the current connection (trace with ocidebug): 0
// with *go set when it is ready, *go clear after a database failure; else the status of a
// module error.
int ociprepare(kvexecctx *ctx, ocicontext *c, const char *sql, ocistmt *g, bool *go);

// Batch transfers of a statement with an array, a set or a list (the object's kind).
enum ociobjkind { OCI_OBJ_ARRAY, OCI_OBJ_SET, OCI_OBJ_LIST };
int ocitransfer(kvexecctx *ctx, ocicontext *c, const char *sql, ociobjkind kind, void *obj);
// A scalar (its type code; a basic value by its address, any other by the object):
// reading stores the first row, writing inserts one.
int ociscalarfrom(kvexecctx *ctx, ocicontext *c, const char *sql, int type, void *target);
int ociscalarto(kvexecctx *ctx, ocicontext *c, const char *sql, int type, void *source);

// Routines.
int ocilogon3(kvexecctx *ctx, void *cv);
int ocilogon1(kvexecctx *ctx, void *cv);
int ocilogoff(kvexecctx *ctx, void *cv);
int ocireadstring(kvexecctx *ctx, void *cv);
int ocireadinteger(kvexecctx *ctx, void *cv);
int ocireadreal(kvexecctx *ctx, void *cv);
int ociexecute(kvexecctx *ctx, void *cv);
int ociexecutearray(kvexecctx *ctx, void *cv);
int ociexecuteset(kvexecctx *ctx, void *cv);
int ociexecutelist(kvexecctx *ctx, void *cv);
int ocicommit(kvexecctx *ctx, void *cv);
int ocirollback(kvexecctx *ctx, void *cv);
int ocilogon3text(kvexecctx *ctx, void *cv);
int ocilogon1text(kvexecctx *ctx, void *cv);
int ocireadstringtext(kvexecctx *ctx, void *cv);
int ocireadintegertext(kvexecctx *ctx, void *cv);
int ocireadrealtext(kvexecctx *ctx, void *cv);
int ociexecutetext(kvexecctx *ctx, void *cv);
int ociexecutearraytext(kvexecctx *ctx, void *cv);
int ociexecutesettext(kvexecctx *ctx, void *cv);
int ociexecutelisttext(kvexecctx *ctx, void *cv);

#endif
