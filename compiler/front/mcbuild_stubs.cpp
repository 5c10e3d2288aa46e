// Stand-ins for the builders that later work provides: declarations, statements,
// expressions with their type checks, annotations and the back end's services. Each
// does the least that keeps the parser going: expression operators build untyped nodes
// of their group (no checks, no folding), statements that receive an expression hand it
// to the test hook, everything else gives null, 0 or nothing. A builder's own file
// replaces its stub here.
#include "compiler/front/mcbuild.h"

#include <string>
#include <vector>

#include "compiler/front/mcmsg.h"
#include "compiler/front/mcstate.h"
#include "runtime/exec/kvifuncs.h"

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
exprnode *type_value(long) { return nullptr; }
exprnode *conversion(long, exprnode *) { return nullptr; }
void constructor_open(kvhte *) {}
exprnode *constructor(kvhte *, kvlstcell *) { return nullptr; }
void *constructor_arg(kvlstcell *, exprnode *) { return nullptr; }
exprnode *type_test(exprnode *, long, long) { return nullptr; }
exprnode *named_constant(kvhte *) { return nullptr; }
exprnode *set_literal(kvlstcell *) { return nullptr; }
exprnode *list_literal(kvlstcell *) { return nullptr; }
void *index_tuple(exprnode *, exprnode *, kvlstcell *) { return nullptr; }
kvlstcell *expr_list_add(kvlstcell *list, exprnode *e) { return e ? gramcons(e, list) : nullptr; }
// A constraint over a value: a node of type linctr over it.
exprnode *mkexp_unaryctr(long, exprnode *e) {
  return e ? node1((e->code & EXP_LEVELMASK) | EXP_CMP | EXT_LINCTR, e) : nullptr;
}
exprnode *bounded_var_ctr(long, exprnode *, exprnode *) { return nullptr; }
void array_expr_open() {}
int array_expr(kvlstcell *, exprnode *, exprnode **result) {
  *result = nullptr;
  return 1;
}

// ---- Conversions and intrinsics of later work ----
// A conversion is a node of the target type over the value (an integer constant
// becomes the real constant); the constructors and list conversions alike.
exprnode *mkexp_conv(uint32_t target, exprnode *e) {
  if (!e) return nullptr;
  if ((e->code & EXP_VALMASK) == (target & EXP_VALMASK)) return e;
  if (target == EXT_REAL && e->code == EXT_INT) return mkexp_real(static_cast<int32_t>(e->aux));
  return node1((e->code & EXP_LEVELMASK) | EXP_CONV | (target & EXP_VALMASK), e);
}
exprnode *mkexp_listconv(uint32_t eltype, exprnode *e) { return mkexp_conv(EXS_LIST | eltype, e); }
exprnode *mkexp_construct(uint32_t type, kvlstcell *args) {
  return args ? mkexp_conv(type, static_cast<exprnode *>(args->item)) : nullptr;
}
exprnode *fixproc(exprnode *procref, uint32_t, kvhte *) { return procref; }
exprnode *makespfctcall(kvhte *, kvlstcell *) { return nullptr; }
kvhte *nameconstset(const char *name, uint32_t kind, uint32_t storage) {
  kvhte *s = kvfindstring(kvmcs.maindict, name, 1);
  if (s->type == 0) {
    auto *rec = static_cast<kvmcsetrec *>(mcalloc(sizeof(kvmcsetrec)));
    rec->storage = static_cast<int32_t>(storage);
    rec->owner = s;
    rec->privndx = name[0] == '{' && name[1] == 'A';
    s->type = STRUCT_SET | kind;
    s->value.ptr = rec;
  }
  return s;
}
int buildassign(exprnode *target, long op, exprnode *value) {
  appendstat_blk(mksta_asgn(static_cast<uint32_t>(op), target, value));
  return 0;
}

// The output procedures write and writeln build their formatted-output call: constants
// go into the format, other values get their conversion code and are passed; the other
// special procedures are empty statements until their builders exist.
statnode *makespprocall(const char *, int number, kvlstcell *args) {
  if (number != 39 && number != 40) return mksta_nop();
  std::vector<exprnode *> values;
  for (kvlstcell *c = args; c; c = c->next) values.insert(values.begin(), static_cast<exprnode *>(c->item));
  std::string format;
  kvlstcell *passed = nullptr;
  for (exprnode *e : values) {
    uint32_t vt = e->code & EXP_VALMASK;
    if (expgroup(e) == EXP_CONST && vt == EXT_INT) {
      format += std::to_string(static_cast<int32_t>(e->aux));
      continue;
    }
    if (expgroup(e) == EXP_CONST && vt == EXT_BOOL) {
      format += istruecst(e) ? "true" : "false";
      continue;
    }
    if (expgroup(e) == EXP_CONST && vt == EXT_STRING) {
      for (const char *p = e->f[0].s ? e->f[0].s : ""; *p; ++p) format += *p == '%' ? "%%" : std::string(1, *p);
      continue;
    }
    switch (expstruct(e)) {
      case EXS_SET:
      case EXS_RANGE: format += "%S"; break;
      case EXS_LIST: format += "%L"; break;
      case EXS_ARRAY: format += "%A"; break;
      default:
        format += vt == EXT_INT ? "%d" : vt == EXT_REAL ? "%r" : vt == EXT_STRING ? "%s" : vt == EXT_BOOL ? "%b" : "%p";
        if (expgroup(e) == EXP_STRCAT) e->aux = 1;
    }
    passed = lstcons(&kvmcs.pool, e, passed);
  }
  if (number == 40) format += "\n";
  if (format.empty()) {
    comperror(MCMSG_121_STATEMENT_NO_EFFECT_SKIPPED);
    return mksta_nop();
  }
  kvlstcell *list = lstcons(&kvmcs.pool, mkexp_str(mcintern(format.c_str())), nullptr);
  for (kvlstcell *c = lstrev(passed); c; c = c->next) list = lstcons(&kvmcs.pool, c->item, list);
  return mksta_intcallls(KVIF_WRITEF, list);
}

// ---- Services of the back end and of later front-end work ----
int kvregfindexlib(kvhte *) { return 0; }
statnode *compsetparam(const char *, exprnode *) { return nullptr; }
int loadpkgbim(const char *, int, int) { return -3; }
int openlib(const char *, int, uint32_t) { return 1; }
int procnlib() { return 0; }
int endparselibs(int status) { return status; }
void setbimprefix(const char *) {}
