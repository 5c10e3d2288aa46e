// Stand-ins for the builders that later work provides: declarations, statements,
// expressions with their type checks, annotations and the back end's services. Each
// does the least that keeps the parser going: statements that receive an expression hand
// it to the test hook, everything else gives null, 0 or nothing. A builder's own file
// replaces its stub here.
#include "compiler/front/mcbuild.h"
#include "compiler/front/mcstate.h"

void (*mcstmthook)(const char *builder, exprnode *value) = nullptr;

namespace {

void hand_over(const char *builder, exprnode *value) {
  if (mcstmthook) mcstmthook(builder, value);
}

}  // namespace



// ---- Header statements and parameters ----

// ---- Statements ----
void *index_name(kvhte *name, kvlstcell *) { return name; }

// ---- Iterators ----

// ---- Expressions ----
exprnode *message_text(const char *text) { return mkexp_str(text); }
kvlstcell *message_args(const char *text, kvlstcell *args) { return lstappend(&kvmcs.pool, mkexp_str(text), args); }
exprnode *type_value(long) { return nullptr; }
exprnode *type_test(exprnode *, long, long) { return nullptr; }
kvlstcell *expr_list_add(kvlstcell *list, exprnode *e) { return e ? gramcons(e, list) : nullptr; }
exprnode *bounded_var_ctr(long, exprnode *, exprnode *) { return nullptr; }
void array_expr_open() {}
int array_expr(kvlstcell *, exprnode *, exprnode **result) {
  *result = nullptr;
  return 1;
}

// ---- Conversions and intrinsics of later work ----

// ---- Services of the back end and of later front-end work ----
// No package BIM file is found: a name in `uses' then names a module.
int loadpkgbim(const char *, int, int) { return -2; }
void setbimprefix(const char *) {}
