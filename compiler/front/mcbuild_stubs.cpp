// Stand-ins for the few builders still to come (message texts, type values and tests,
// ...). Each does the least that keeps the parser going: null, 0 or nothing. A
// builder's own file replaces its stub here. Also the parser tests' hook.
#include "compiler/front/mcbuild.h"
#include "compiler/front/mcstate.h"

void (*mcstmthook)(const char *builder, exprnode *value) = nullptr;

exprnode *message_text(const char *text) { return mkexp_str(text); }
kvlstcell *message_args(const char *text, kvlstcell *args) { return lstappend(&kvmcs.pool, mkexp_str(text), args); }
exprnode *type_value(long) { return nullptr; }
kvlstcell *expr_list_add(kvlstcell *list, exprnode *e) { return e ? gramcons(e, list) : nullptr; }
