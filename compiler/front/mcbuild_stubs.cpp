// Stand-ins for the builders that later work provides: declarations, statements,
// expressions with their type checks, annotations and the back end's services. Each
// does the least that keeps the parser going: expression operators build untyped nodes
// of their group (no checks, no folding), statements that receive an expression hand it
// to the test hook, everything else gives null, 0 or nothing. A builder's own file
// replaces its stub here.
#include "compiler/front/mcbuild.h"
#include "compiler/front/mcstate.h"

void (*mcstmthook)(const char *builder, exprnode *value) = nullptr;

namespace {

exprnode *node1(uint32_t code, exprnode *a) {
  if (!a) return nullptr;
  exprnode *e = mkexp_node(code, 1);
  e->f[0].e = a;
  return e;
}

exprnode *node2(uint32_t code, exprnode *a, exprnode *b, uint32_t aux = 0) {
  if (!a || !b) return nullptr;
  exprnode *e = mkexp_node(code, 2);
  e->aux = aux;
  e->f[0].e = a;
  e->f[1].e = b;
  return e;
}

void hand_over(const char *builder, exprnode *value) {
  if (mcstmthook) mcstmthook(builder, value);
}

}  // namespace



// ---- Annotations and documentation ----
void regmcannots(int) {}
void regdocannots() {}
void docmodel() {}
int annoterror() { return 0; }
void flushannots() {}
void parseannot(const char *, const char *) {}

// ---- Header statements and parameters ----
void params_begin() {}
void params_end(kvlstcell *) {}
void param_named(kvhte *) {}
void *model_param(kvhte *, exprnode *) { return nullptr; }
void *package_param(const char *, long) { return nullptr; }

// ---- Declarations, types and routines ----
void decl_block_begin() {}
void decl_block_end() {}
void public_none() {}
void public_item() {}
long shared_item() { return 0; }
void name_eq_mark(kvhte *) {}
void names_mark(kvlstcell *) {}
void declare_const(kvhte *, exprnode *) {}
void declare_vars(kvlstcell *, long, long) {}
void declare_arrays(kvlstcell *, long, long, kvlstcell *, long) {}
void declare_sets(kvlstcell *, long, long, long) {}
void declare_ranges(kvlstcell *, long, long) {}
void declare_lists(kvlstcell *, long, long) {}
int declare_typedef(kvhte *, long) { return 0; }
void redefine_type(kvhte *, long) {}
long record_flags() { return 0; }
void record_public() {}
int declare_record(kvhte *, int, long, kvlstcell *) { return 0; }
long anon_record(long, kvlstcell *) { return 0; }
kvlstcell *record_fields(long, kvlstcell *, long) { return nullptr; }
long field_public_none() { return 0; }
long field_public() { return 0; }
long typename_type(kvhte *) { return 0; }
long constant_type(kvhte *) { return 0; }
long range_type(int) { return 0; }
long set_type(int, long) { return 0; }
long list_type(long) { return 0; }
long array_type(long, kvlstcell *, long) { return 0; }
long problem_type(kvhte *) { return 0; }
long problem_combo(kvhte *, kvlstcell *) { return 0; }
long union_type(long, kvlstcell *) { return 0; }
long routine_type(int, kvlstcell *, long) { return 0; }
void routine_type_open() {}
void require_vars(kvlstcell *, long, long, kvlstcell *) {}
void routine_block_open(int) {}
void require_routine(kvhte *) {}
void require_record(kvhte *, int, kvlstcell *) {}
int routine_open(uint32_t) { return 0; }
void declare_routine(kvhte *) {}
void forward_routine(kvhte *) {}
void routine_body_begin(kvhte *) {}
int routine_head_open(uint32_t) { return 0; }
void routine_annots(kvhte *) {}
kvhte *routine_head_done(kvhte *routine) { return routine; }
kvhte *open_routine(long, void *, kvlstcell *, int) { return nullptr; }
void routine_kind_clash(int) {}
int varargs_param(kvlstcell *, kvlstcell *, kvlstcell **params) {
  *params = nullptr;
  return 0;
}
kvlstcell *routine_params(kvlstcell *, long, long, kvlstcell *) { return nullptr; }
kvlstcell *array_param(kvlstcell *, kvlstcell *, long) { return nullptr; }
kvhte *qualified_decl_name(kvhte *name) { return name; }
kvhte *existing_qualified_name(kvhte *name) { return name; }
kvhte *existing_decl_name(kvhte *name) { return name; }
void *qualified_mark(kvhte *name) { return name; }
int private_use(kvhte *) { return 0; }
void *index_set_expr(exprnode *) { return nullptr; }
void *index_set_type(long) { return nullptr; }
void *index_set_named(kvhte *, long) { return nullptr; }
void *index_set_typename(kvhte *, kvhte *) { return nullptr; }
long anon_set_type(long) { return 0; }

// ---- Statements ----
void assign_stmt(void *, long, exprnode *value) { hand_over("assign_stmt", value); }
void inline_init(void *, kvlstcell *, kvlstcell *) {}
void undefined_stmt(kvhte *) {}
void undef_mark(kvhte *) {}
void implicit_assign(kvhte *, long, exprnode *value) { hand_over("implicit_assign", value); }
void implicit_element(kvhte *, kvlstcell *, long, exprnode *value) { hand_over("implicit_element", value); }
void call_stmt(kvhte *, kvlstcell *, int) {}
void expr_stmt(exprnode *e) { hand_over("expr_stmt", e); }
void then_open(exprnode *) {}
void then_close() {}
void elif_open(exprnode *) {}
void else_open() {}
void else_close() {}
void if_close() {}
void if_single_close() {}
void case_open(exprnode *) {}
void case_close(kvlstcell *) {}
kvlstcell *case_list(kvlstcell *list, void *item) { return gramcons(item, list); }
void case_labels(kvlstcell *) {}
void *case_item(kvlstcell *labels) { return labels; }
void *case_else() { return nullptr; }
void loop_label(const char *) {}
int forall_stmt(kvlstcell *) { return 0; }
void while_open(const char *) {}
void while_stmt(long, exprnode *) {}
void repeat_open(const char *) {}
void repeat_stmt(long, exprnode *) {}
int with_stmt(kvlstcell *) { return 0; }
void loop_jump(int, long) {}
long labeldepth(const char *) { return 1; }
void return_stmt() {}
exprnode *logical_cond(exprnode *e) { return e; }
int problem_enter(exprnode *) { return 0; }
void problem_type_enter(long) {}
void problem_leave() {}
int init_open(exprnode *) { return 0; }
int init_block(int, exprnode *, kvlstcell *) { return 0; }
void *init_item_named(kvhte *, kvlstcell *, exprnode *) { return nullptr; }
void *init_item_refs(kvlstcell *, exprnode *) { return nullptr; }
kvlstcell *nsinititems(kvhte *, const char *) { return nullptr; }
void *init_ref_name(kvhte *name) { return name; }
void *init_ref_eval(exprnode *e) { return e; }
void *index_name(kvhte *name, kvlstcell *) { return name; }

// ---- Iterators ----
void iter_open() {}
int check_iterators(kvlstcell *) { return 0; }
void iter_names(kvlstcell *) {}
kvlstcell *iter_over(kvlstcell *, exprnode *) { return nullptr; }
kvlstcell *iter_single(kvhte *, exprnode *) { return nullptr; }
kvlstcell *iter_filter(kvlstcell *clauses, exprnode *) { return clauses; }
void counter_open() {}
kvlstcell *iter_expr_clause(exprnode *, long) { return nullptr; }
exprnode *iter_expr_check(exprnode *e) { return e; }
kvlstcell *new_counter(kvhte *) { return nullptr; }
void with_open() {}
kvlstcell *with_binding(kvhte *, kvlstcell *, exprnode *) { return nullptr; }

// ---- Expressions ----
exprnode *expr_value(exprnode *e) { return e; }
int aggregate(long, kvlstcell *, exprnode *, exprnode **result) {
  *result = nullptr;
  return 1;
}
exprnode *mkexp_or(exprnode *a, exprnode *b) { return node2(EXP_ADD | EXT_BOOL, a, b); }
exprnode *mkexp_and(exprnode *a, exprnode *b) { return node2(EXP_MUL | EXT_BOOL, a, b); }
exprnode *mkexp_not(exprnode *a) { return node1(EXP_NEG | EXT_BOOL, a); }
exprnode *mkexp_termls(long op, exprnode *a, exprnode *b) {
  return node2(EXP_CMP | EXT_BOOL, a, b, static_cast<uint32_t>(op));
}
exprnode *range_value(exprnode *, exprnode *) { return nullptr; }
exprnode *mkexp_add(exprnode *a, exprnode *b) { return node2(EXP_ADD, a, b); }
exprnode *mkexp_sub(exprnode *a, exprnode *b) { return node2(EXP_SUB, a, b); }
exprnode *mkexp_mul(exprnode *a, exprnode *b) { return node2(EXP_MUL, a, b); }
exprnode *mkexp_div(exprnode *a, exprnode *b, int kind) { return node2(EXP_DIV, a, b, static_cast<uint32_t>(kind)); }
exprnode *mkexp_mod(exprnode *a, exprnode *b) { return node2(EXP_DIV, a, b, 3); }
exprnode *mkexp_neg(exprnode *a) { return node1(EXP_NEG, a); }
exprnode *mkexp_pow(exprnode *a, exprnode *b) { return node2(EXP_POW, a, b); }
exprnode *mkexp_if(exprnode *cond, exprnode *a, exprnode *b) {
  if (!cond || !a || !b) return nullptr;
  exprnode *e = mkexp_node(EXP_IF, 3);
  e->f[0].e = cond;
  e->f[1].e = a;
  e->f[2].e = b;
  return e;
}
exprnode *message_text(const char *text) { return mkexp_str(text); }
kvlstcell *message_args(const char *text, kvlstcell *args) { return lstappend(&kvmcs.pool, mkexp_str(text), args); }
exprnode *value_of_ref(exprnode *ref) { return ref; }
exprnode *function_call(kvhte *, kvlstcell *, int) { return nullptr; }
exprnode *type_value(long) { return nullptr; }
exprnode *conversion(long, exprnode *) { return nullptr; }
exprnode *typeprop(long, kvhte *) { return nullptr; }
exprnode *as_range(exprnode *) { return nullptr; }
exprnode *as_list(exprnode *) { return nullptr; }
exprnode *as_set(exprnode *) { return nullptr; }
void constructor_open(kvhte *) {}
exprnode *constructor(kvhte *, kvlstcell *) { return nullptr; }
void *constructor_arg(kvlstcell *, exprnode *) { return nullptr; }
exprnode *type_test(exprnode *, long, long) { return nullptr; }
exprnode *gen_nameref(void *, int) { return nullptr; }
exprnode *mkexp_refof(exprnode *) { return nullptr; }
exprnode *mkexp_newobj(long) { return nullptr; }
exprnode *mkexp_procref(kvhte *) { return nullptr; }
exprnode *named_constant(kvhte *) { return nullptr; }
exprnode *set_literal(kvlstcell *) { return nullptr; }
exprnode *list_literal(kvlstcell *) { return nullptr; }
void *index_tuple(exprnode *, exprnode *, kvlstcell *) { return nullptr; }
void *mknameref(kvhte *, kvlstcell *, kvlstcell *) { return nullptr; }
void *mkaccessor(void *, kvlstcell *) { return nullptr; }
exprnode *subscript_arg(exprnode *e) { return e; }
kvlstcell *expr_list_add(kvlstcell *list, exprnode *e) { return e ? gramcons(e, list) : nullptr; }
exprnode *mkexp_unaryctr(long, exprnode *) { return nullptr; }
exprnode *bounded_var_ctr(long, exprnode *, exprnode *) { return nullptr; }
void array_expr_open() {}
int array_expr(kvlstcell *, exprnode *, exprnode **result) {
  *result = nullptr;
  return 1;
}

// ---- Services of the back end and of later front-end work ----
statnode *compsetparam(const char *, exprnode *) { return nullptr; }
exprnode *mkexp_intcall(int, kvlstcell *) { return nullptr; }
int loadpkgbim(const char *, int, int) { return -3; }
int openlib(const char *, int, uint32_t) { return 1; }
int procnlib() { return 0; }
int endparselibs(int status) { return status; }
void setbimprefix(const char *) {}
