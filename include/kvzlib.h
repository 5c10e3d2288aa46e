/* The published table of the `zlib` module, as kvsystem's zip routines call it: the
 * table of service 5. Entries keep their positions (the struct below, each member one
 * pointer, is the table's binary layout); the positions it leaves empty are null. */
#ifndef KVZLIB_H
#define KVZLIB_H

#include <stddef.h>
#include <stdint.h>

#include "kvda_ni.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Positions of the entries, in pointers from the start of the table. */
#define KVZLIB_OPEN 5
#define KVZLIB_CLOSE 6
#define KVZLIB_NEXT 8
#define KVZLIB_EXTRACT 9
#define KVZLIB_ADD 11
#define KVZLIB_NBENTRIES 12

/* The lowest module version kvsystem works with (1.7.0). */
#define KVZLIB_MINVERSION 1007000

/* Open modes: an existing archive read, a new archive created. */
#define KVZLIB_READ 0
#define KVZLIB_CREATE 2
/* Flag of an added file whose size does not fit 32 bits. */
#define KVZLIB_LARGE 0x40000000
/* Mode words of added members. */
#define KVZLIB_FILEMODE 0x81A4 /* 0100644 */
#define KVZLIB_DIRMODE 0x41ED  /* 040755 */

/* The archive (name checked by the runtime's pathcheck) or null. */
typedef void *(*kvzlib_openfn)(kvexecctx *ctx, const char *name, int mode);
/* Closes it, completing a new archive with the members added and saving it in place of
 * its name in one piece: 0 on success; 1 for an abandoned one, which is not saved. */
typedef int (*kvzlib_closefn)(kvexecctx *ctx, void *archive);
/* The next member (the first at the first call): not negative while there is one, with
 * its UTF-8 name (valid until the next call), time (seconds since 1970, UTC) and mode
 * word (type bits 0xF000); negative at the end. */
typedef int (*kvzlib_nextfn)(kvexecctx *ctx, void *archive, const char **name, int64_t *mtime, int *mode, int encoding);
/* Writes the data of the member last given to the current output: 0, -1 when the
 * archive could not be read, another value when the output could not be written. */
typedef int (*kvzlib_extractfn)(kvexecctx *ctx, void *archive, const char *extra);
/* Adds a member; a file's data comes from the current input: 0 on success. A null name
 * adds nothing and abandons the new archive. */
typedef int (*kvzlib_addfn)(kvexecctx *ctx, void *archive, const char *name, int64_t mtime, int mode, const char *extra,
                            int encoding, int flags);

typedef struct kvzlib_table {
  void *empty0to4[5];
  kvzlib_openfn open;
  kvzlib_closefn close;
  void *empty7;
  kvzlib_nextfn next;
  kvzlib_extractfn extract;
  void *empty10;
  kvzlib_addfn add;
} kvzlib_table;

#ifdef __cplusplus
}
#endif

KVNI_TABLE_AT(kvzlib_table, open, KVZLIB_OPEN)
KVNI_TABLE_AT(kvzlib_table, close, KVZLIB_CLOSE)
KVNI_TABLE_AT(kvzlib_table, next, KVZLIB_NEXT)
KVNI_TABLE_AT(kvzlib_table, extract, KVZLIB_EXTRACT)
KVNI_TABLE_AT(kvzlib_table, add, KVZLIB_ADD)
KVNI_TABLE_SIZE(kvzlib_table, KVZLIB_NBENTRIES)

#endif
