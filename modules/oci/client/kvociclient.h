// The client library's interface: the sixteen calls of the Oracle Call Interface that
// kvoci binds, with their published signatures, and the handle, attribute, data type,
// mode and status numbers the module uses. libkvociclient.so implements them over SQLite
// files and PostgreSQL servers; a vendor client exporting the same calls binds the same way.
#ifndef KVOCICLIENT_H
#define KVOCICLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t ub1;
typedef uint16_t ub2;
typedef int16_t sb2;
typedef uint32_t ub4;
typedef int32_t sb4;
typedef int32_t sword;
typedef unsigned char OraText;
typedef void dvoid;

typedef struct OCIEnv OCIEnv;
typedef struct OCIError OCIError;
typedef struct OCISvcCtx OCISvcCtx;
typedef struct OCIStmt OCIStmt;
typedef struct OCIDefine OCIDefine;
typedef struct OCIBind OCIBind;
typedef struct OCISnapshot OCISnapshot;

// Statuses.
#define OCI_SUCCESS 0
#define OCI_SUCCESS_WITH_INFO 1
#define OCI_NO_DATA 100
#define OCI_ERROR (-1)
#define OCI_INVALID_HANDLE (-2)

// Handle and descriptor types.
#define OCI_HTYPE_ENV 1
#define OCI_HTYPE_ERROR 2
#define OCI_HTYPE_SVCCTX 3
#define OCI_HTYPE_STMT 4
#define OCI_HTYPE_BIND 5
#define OCI_HTYPE_DEFINE 6
#define OCI_DTYPE_PARAM 53

// Modes.
#define OCI_DEFAULT 0
#define OCI_THREADED 1
#define OCI_COMMIT_ON_SUCCESS 0x20
#define OCI_NTV_SYNTAX 1
#define OCI_FETCH_NEXT 2

// Attributes.
#define OCI_ATTR_DATA_TYPE 2       // of a column descriptor (ub2)
#define OCI_ATTR_PARAM_COUNT 18    // columns of an executed query (ub4)
#define OCI_ATTR_ROWS_FETCHED 197  // rows of the last fetch, or rows changed (ub4)

// External data types.
#define SQLT_CHR 1
#define SQLT_NUM 2
#define SQLT_INT 3
#define SQLT_FLT 4
#define SQLT_STR 5

// The character set id of UTF-8.
#define OCI_UTF8_CSID 873

sword OCIEnvNlsCreate(OCIEnv **envp, ub4 mode, dvoid *ctxp, dvoid *(*malocfp)(dvoid *ctxp, size_t size),
                      dvoid *(*ralocfp)(dvoid *ctxp, dvoid *memptr, size_t newsize),
                      void (*mfreefp)(dvoid *ctxp, dvoid *memptr), size_t xtramem_sz, dvoid **usrmempp, ub2 charset,
                      ub2 ncharset);
sword OCIHandleAlloc(const dvoid *parenth, dvoid **hndlpp, const ub4 type, const size_t xtramem_sz, dvoid **usrmempp);
sword OCIHandleFree(dvoid *hndlp, const ub4 type);
sword OCILogon(OCIEnv *envhp, OCIError *errhp, OCISvcCtx **svchp, const OraText *username, ub4 uname_len,
               const OraText *password, ub4 passwd_len, const OraText *dbname, ub4 dbname_len);
sword OCILogoff(OCISvcCtx *svchp, OCIError *errhp);
sword OCIErrorGet(dvoid *hndlp, ub4 recordno, OraText *sqlstate, sb4 *errcodep, OraText *bufp, ub4 bufsiz, ub4 type);
sword OCIStmtPrepare(OCIStmt *stmtp, OCIError *errhp, const OraText *stmt, ub4 stmt_len, ub4 language, ub4 mode);
sword OCIStmtExecute(OCISvcCtx *svchp, OCIStmt *stmtp, OCIError *errhp, ub4 iters, ub4 rowoff,
                     const OCISnapshot *snap_in, OCISnapshot *snap_out, ub4 mode);
sword OCIDefineByPos(OCIStmt *stmtp, OCIDefine **defnp, OCIError *errhp, ub4 position, dvoid *valuep, sb4 value_sz,
                     ub2 dty, dvoid *indp, ub2 *rlenp, ub2 *rcodep, ub4 mode);
sword OCIBindByName(OCIStmt *stmtp, OCIBind **bindp, OCIError *errhp, const OraText *placeholder, sb4 placeh_len,
                    dvoid *valuep, sb4 value_sz, ub2 dty, dvoid *indp, ub2 *alenp, ub2 *rcodep, ub4 maxarr_len,
                    ub4 *curelep, ub4 mode);
sword OCIStmtFetch2(OCIStmt *stmtp, OCIError *errhp, ub4 nrows, ub2 orientation, sb4 scrollOffset, ub4 mode);
sword OCIStmtGetBindInfo(OCIStmt *stmtp, OCIError *errhp, ub4 size, ub4 startloc, sb4 *found, OraText *bvnp[],
                         ub1 bvnl[], OraText *invp[], ub1 inpl[], ub1 dupl[], OCIBind **hndl[]);
sword OCIParamGet(const dvoid *hndlp, ub4 htype, OCIError *errhp, dvoid **parmdpp, ub4 pos);
sword OCITransCommit(OCISvcCtx *svchp, OCIError *errhp, ub4 flags);
sword OCITransRollback(dvoid *svchp, OCIError *errhp, ub4 flags);
sword OCIAttrGet(const dvoid *trgthndlp, ub4 trghndltyp, dvoid *attributep, ub4 *sizep, ub4 attrtype, OCIError *errhp);

// Present only in this library: its logons take a database file (or "pg:" and a
// PostgreSQL connection string), which the caller checks against its own path rules.
extern const int kvociclient_filedb;

#ifdef __cplusplus
}
#endif

#endif
