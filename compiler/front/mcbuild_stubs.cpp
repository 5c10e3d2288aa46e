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

kvmcblockrec mclastblock;


// ---- Annotations and documentation ----
void regmcannots(int) {}
void regdocannots() {}
void docmodel() {}
int annoterror() { return 0; }
void flushannots() {}
void parseannot(const char *, const char *) {}

// ---- Header statements and parameters ----

// ---- Statements ----
void undefined_stmt(kvhte *) {}
void undef_mark(kvhte *) {}
void implicit_assign(kvhte *, long, exprnode *value) { hand_over("implicit_assign", value); }
void implicit_element(kvhte *, kvlstcell *, long, exprnode *value) { hand_over("implicit_element", value); }
void expr_stmt(exprnode *e) { hand_over("expr_stmt", e); }
int problem_enter(exprnode *) { return 0; }
void problem_type_enter(long) {}
void problem_leave() {}
void *index_name(kvhte *name, kvlstcell *) { return name; }

// ---- Iterators ----

// ---- Expressions ----
exprnode *expr_value(exprnode *e) { return e; }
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
// Constants of one basic type only, until the expression builders are built.
static uint32_t literaltype(kvlstcell *elements) {
  uint32_t t = 0;
  for (kvlstcell *c = elements; c; c = c->next) {
    auto *e = static_cast<exprnode *>(c->item);
    if (!e || expgroup(e) != EXP_CONST || expstruct(e) || (t && exptype(e) != t)) return 0;
    t = exptype(e);
  }
  return t;
}
exprnode *set_literal(kvlstcell *elements) {
  uint32_t t = literaltype(elements);
  return t ? mkexp_constset(t, elements, 0) : nullptr;
}
exprnode *list_literal(kvlstcell *elements) {
  uint32_t t = literaltype(elements);
  return t ? mkexp_constlist(t, elements) : nullptr;
}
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

// ---- Services of the back end and of later front-end work ----
int kvregfindexlib(kvhte *) { return 0; }
int loadpkgbim(const char *, int, int) { return -3; }
int openlib(const char *, int, uint32_t) { return 1; }
int procnlib() { return 0; }
int endparselibs(int status) { return status; }
void setbimprefix(const char *) {}
uint32_t regbinblk(int kind, int count, void *payload) {
  int ref = mclastblock.ref + 1;
  mclastblock = {kind, count, payload, ref};
  return static_cast<uint32_t>(ref);
}
uint32_t regbinstr(const char *) { return 0; }
