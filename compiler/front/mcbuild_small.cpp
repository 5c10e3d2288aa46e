// The smallest builders: message texts `_c("...")` and their arguments, expression
// lists, and a type in parentheses, which is no value (null: the grammar action then
// fails as a syntax error). Also the hook through which the parser tests see each
// statement's tree.
#include "compiler/front/mcbuild.h"
#include "compiler/front/mcstate.h"

void (*mcstmthook)(const char *builder, exprnode *value) = nullptr;

exprnode *message_text(const char *text) { return mkexp_str(text); }
kvlstcell *message_args(const char *text, kvlstcell *args) { return lstappend(&kvmcs.pool, mkexp_str(text), args); }
exprnode *type_value(long) { return nullptr; }
kvlstcell *expr_list_add(kvlstcell *list, exprnode *e) { return e ? gramcons(e, list) : nullptr; }
