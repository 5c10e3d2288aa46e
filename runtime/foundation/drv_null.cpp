// The `null` driver: output is discarded, input is empty. It has no state and no close.
// Not for: the null device of file names (paths.h).
#include "runtime/foundation/drv_file.h"

namespace {

// Any non-null handle will do: the operations never look at it.
char null_handle;

void *null_open(kvexecctx *, kvopeninfo *, const char *, int *, int *) { return &null_handle; }
int null_read(kvexecctx *, void *, char *, int) { return 0; }
int null_write(kvexecctx *, void *, const char *, int length) { return length; }
int64_t null_size(kvexecctx *, const char *) { return 0; }
int null_delete(kvexecctx *, const char *) { return 0; }

}  // namespace

kviodrvop kvdrv_nullops[] = {
    {KVIODRV_OPEN, kvdrv_op(null_open)}, {KVIODRV_READ, kvdrv_op(null_read)},     {KVIODRV_WRITE, kvdrv_op(null_write)},
    {KVIODRV_SIZE, kvdrv_op(null_size)}, {KVIODRV_DELETE, kvdrv_op(null_delete)}, {KVIODRV_END, nullptr},
};
