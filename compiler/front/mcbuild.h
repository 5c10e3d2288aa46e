// The builders the grammar actions call (mcgram.y), one per action, and the value cell
// the parser keeps per grammar symbol. Program-structure actions live in mcgramact.cpp;
// the declaration, statement and expression builders in the mc*.cpp file of their
// construct, the smallest ones in mcbuild_small.cpp.
#ifndef KAVRI_COMPILER_FRONT_MCBUILD_H
#define KAVRI_COMPILER_FRONT_MCBUILD_H

#include <cstdint>

#include "compiler/front/mclist.h"
#include "compiler/front/mcmodimport.h"
#include "compiler/front/mctree.h"
#include "kvda_rt.h"

// One 8-byte value per grammar symbol: whatever the lexer or the action produced.
// A real constant's value travels in the cell itself, so no later constant can
// overwrite it while the parser still holds it.
union kvmccell {
  long i;          // integers, token codes, type codes, flag words
  double r;        // REALCONST
  const char *s;   // interned texts (null: the empty string)
  kvhte *sym;      // symbols, keywords included
  kvlstcell *lst;  // lists (newest item first unless said otherwise)
  exprnode *exp;   // expression nodes
  statnode *st;    // statement nodes
  void *p;         // anything else: name references, accessors, records
};
static_assert(sizeof(kvmccell) == 8, "parser value: one 8-byte cell");

// ---- Parser, lexer and source (mclexer.cpp, mcsynerr.cpp, mcsource.cpp) ----
int parsemodel();
int readtoken();
void synerror(const char *message);
// Lexer mode: 10 asks for a line marker at the next token; other values become lexmode.
void setlexmode(int mode);

// ---- Program structure (mcgramact.cpp) ----
void beginparse();
int endparse();  // 0 parsed cleanly, 1 failed
void model_named(const char *name);
void package_named(kvhte *name);
void package_end();
void header_done();
void lexmode_uses();
void lexmode_namespace();
const char *model_name_error();
void expected_here(const char *what, int count);  // E-168, counted when count != 0
void counterror();
void semicolon_missing();  // W-166 when newlines do not end statements
int srcline_mark();
void append_line_mark();
void apply_options(kvlstcell *names);
kvlstcell *add_string(kvlstcell *list, const char *text);
void read_version_stmt();
void include_file(const char *name);
void not_defined(kvhte *sym);  // E-123 with the name, counted
const char *symname(const kvhte *sym);
// List cells of the compilation pool, newest first.
kvlstcell *gramcons(void *item, kvlstcell *list);
kvlstcell *gramconsint(long value, kvlstcell *list);
kvlstcell *gramkeep(void *item, kvlstcell *list);  // skips a null item
kvlstcell *gramconcat(kvlstcell *front, kvlstcell *back);

// ---- Annotations and documentation ----
void regmcannots(int event);
void regdocannots();
void docmodel();
int annoterror();
void flushannots();

// ---- Header statements: packages, namespaces, parameters ----
void uses_packages(kvlstcell *names);
void import_packages(kvlstcell *names);
void use_namespaces(kvlstcell *names, int search);
void group_namespace(kvhte *ns, kvlstcell *names);
void params_begin();
void params_end(kvlstcell *params);
void param_named(kvhte *name);
void *model_param(kvhte *name, exprnode *value);
void *package_param(const char *name, long type);
void requirements_begin();
void requirements_end();

// ---- Declarations, types and routines ----
void decl_block_begin();
void decl_block_end();
void public_none();
void public_item();
long shared_item();
void name_eq_mark(kvhte *name);
void names_mark(kvlstcell *names);
void declare_const(kvhte *name, exprnode *value);
void declare_vars(kvlstcell *names, long shared, long type);
void declare_arrays(kvlstcell *names, long shared, long storage, kvlstcell *indexsets, long type);
void declare_sets(kvlstcell *names, long shared, long storage, long type);
void declare_ranges(kvlstcell *names, long shared, long storage);
void declare_lists(kvlstcell *names, long shared, long type);
int declare_typedef(kvhte *name, long type);
void redefine_type(kvhte *name, long type);
long record_flags();
void record_public();
int declare_record(kvhte *name, int existing, long savedflags, kvlstcell *fields);
long anon_record(long savedflags, kvlstcell *fields);
kvlstcell *record_fields(long pub, kvlstcell *names, long type);
long field_public_none();
long field_public();
long typename_type(kvhte *name);
long constant_type(kvhte *name);
long range_type(int dynamic);
long set_type(int dynamic, long elemtype);
long list_type(long elemtype);
long array_type(long storage, kvlstcell *indexsets, long elemtype);
long problem_type(kvhte *name);
long problem_combo(kvhte *first, kvlstcell *names);
long union_type(long first, kvlstcell *members);
long routine_type(int hasparams, kvlstcell *params, long resulttype);
void routine_type_open();
void require_vars(kvlstcell *names, long kind, long type, kvlstcell *indexsets);
void routine_block_open(int nested);
void require_routine(kvhte *routine);
void require_record(kvhte *name, int existing, kvlstcell *fields);
int routine_open(uint32_t bodyflag);
void declare_routine(kvhte *routine);
void forward_routine(kvhte *routine);
void routine_body_begin(kvhte *routine);
int routine_head_open(uint32_t bodyflag);
void routine_annots(kvhte *routine);
kvhte *routine_head_done(kvhte *routine);
kvhte *open_routine(long resulttype, void *name, kvlstcell *params, int hasparams);
void routine_kind_clash(int function);
int varargs_param(kvlstcell *groups, kvlstcell *names, kvlstcell **params);
kvlstcell *routine_params(kvlstcell *names, long kind, long type, kvlstcell *indexsets);
kvlstcell *array_param(kvlstcell *names, kvlstcell *indexsets, long type);
kvhte *qualified_decl_name(kvhte *name);
kvhte *existing_qualified_name(kvhte *name);
kvhte *existing_decl_name(kvhte *name);
void *qualified_mark(kvhte *name);
int private_use(kvhte *name);
void *index_set_expr(exprnode *e);
void *index_set_type(long type);
void *index_set_named(kvhte *name, long settype);
void *index_set_typename(kvhte *name, kvhte *type);
long anon_set_type(long elemtype);

// ---- Statements ----
void assign_stmt(void *ref, long op, exprnode *value);
void inline_init(void *ref, kvlstcell *tuples, kvlstcell *values);
void undefined_stmt(kvhte *name);
void undef_mark(kvhte *name);
void implicit_assign(kvhte *name, long op, exprnode *value);
void implicit_element(kvhte *name, kvlstcell *subscripts, long op, exprnode *value);
// The element type of a name declared from a list value: the value's, or `any' for a
// list without one (an empty list, a concatenation of lists of different types).
uint32_t declared_list_type(const exprnode *list);
void call_stmt(kvhte *routine, kvlstcell *args, int witharguments);
void expr_stmt(exprnode *e);
void then_open(exprnode *cond);
void then_close();
void elif_open(exprnode *cond);
void else_open();
void else_close();
void if_close();
void if_single_close();
void case_open(exprnode *selector);
void case_close(kvlstcell *items);
// A syntax error among the items: counted, and the block of the item it stopped in closed.
kvlstcell *case_error();
kvlstcell *case_list(kvlstcell *list, void *item);
void case_labels(kvlstcell *labels);
void *case_item(kvlstcell *labels);
void *case_else();
void loop_label(const char *label);
int forall_stmt(kvlstcell *iterators);
void while_open(const char *label);
void while_stmt(long line, exprnode *cond);
void repeat_open(const char *label);
void repeat_stmt(long line, exprnode *cond);
int with_stmt(kvlstcell *bindings);
void loop_jump(int isbreak, long levels);
long labeldepth(const char *label);
void return_stmt();
exprnode *logical_cond(exprnode *e);
int problem_enter(exprnode *problem);
void problem_type_enter(long type);
void problem_leave();
int init_open(exprnode *file);
int init_block(int towrite, exprnode *file, kvlstcell *items);
void *init_item_named(kvhte *name, kvlstcell *indexnames, exprnode *label);
void *init_item_refs(kvlstcell *refs, exprnode *label);
kvlstcell *nsinititems(kvhte *ns, const char *label);
void *init_ref_name(kvhte *name);
void *init_ref_eval(exprnode *e);
void *index_name(kvhte *name, kvlstcell *subnames);

// ---- Iterators ----
void iter_open();
int check_iterators(kvlstcell *iterators);
void iter_names(kvlstcell *names);
kvlstcell *iter_over(kvlstcell *names, exprnode *set);
kvlstcell *iter_single(kvhte *name, exprnode *value);
kvlstcell *iter_filter(kvlstcell *clauses, exprnode *cond);
void counter_open();
kvlstcell *iter_expr_clause(exprnode *e, long ascounter);
exprnode *iter_expr_check(exprnode *e);
kvlstcell *new_counter(kvhte *name);
void with_open();
kvlstcell *with_binding(kvhte *name, kvlstcell *indexnames, exprnode *value);

// ---- Expressions ----
exprnode *expr_value(exprnode *e);
// Aggregate over the iterators; op is the operator's token (T_SUM, T_UNION, T_MIN, T_MAX,
// T_PROD, T_INTER, T_OR, T_AND, T_COUNT). Status 0 ok, 1 fail, 2 end the parse.
int aggregate(long op, kvlstcell *iterators, exprnode *operand, exprnode **result);
exprnode *mkexp_or(exprnode *a, exprnode *b);
exprnode *mkexp_and(exprnode *a, exprnode *b);
exprnode *mkexp_not(exprnode *a);
exprnode *mkexp_termls(long op, exprnode *a, exprnode *b);
exprnode *range_value(exprnode *lo, exprnode *hi);
exprnode *mkexp_add(exprnode *a, exprnode *b);
exprnode *mkexp_sub(exprnode *a, exprnode *b);
exprnode *mkexp_mul(exprnode *a, exprnode *b);
exprnode *mkexp_div(exprnode *a, exprnode *b, int kind);
exprnode *mkexp_mod(exprnode *a, exprnode *b);
exprnode *mkexp_neg(exprnode *a);
exprnode *mkexp_pow(exprnode *a, exprnode *b);
exprnode *mkexp_if(exprnode *cond, exprnode *a, exprnode *b);
exprnode *message_text(const char *text);
kvlstcell *message_args(const char *text, kvlstcell *args);
exprnode *value_of_ref(exprnode *ref);
exprnode *function_call(kvhte *routine, kvlstcell *args, int witharguments);
exprnode *type_value(long type);
exprnode *conversion(long type, exprnode *e);
exprnode *typeprop(long type, kvhte *property);
exprnode *as_range(exprnode *e);
exprnode *as_list(exprnode *e);
exprnode *as_set(exprnode *e);
void constructor_open(kvhte *type);
exprnode *constructor(kvhte *type, kvlstcell *args);
void *constructor_arg(kvlstcell *fieldpath, exprnode *value);
exprnode *type_test(exprnode *e, long op, long type);
exprnode *gen_nameref(void *ref, int asreference);
exprnode *mkexp_refof(exprnode *e);
exprnode *mkexp_newobj(long type);
exprnode *mkexp_procref(kvhte *routine);
exprnode *named_constant(kvhte *name);
exprnode *set_literal(kvlstcell *elements);
exprnode *list_literal(kvlstcell *elements);
void *index_tuple(exprnode *lo, exprnode *hi, kvlstcell *tuple);
void *mknameref(kvhte *name, kvlstcell *subscripts, kvlstcell *fieldpath);
void *mkaccessor(void *name, kvlstcell *subscripts);
exprnode *subscript_arg(exprnode *e);
kvlstcell *expr_list_add(kvlstcell *list, exprnode *e);
exprnode *mkexp_unaryctr(long ctrtype, exprnode *e);
exprnode *var_ctr(long ctrtype, exprnode *var);
exprnode *bounded_var_ctr(long ctrtype, exprnode *var, exprnode *bound);
void array_expr_open();
int array_expr(kvlstcell *iterators, exprnode *value, exprnode **result);

// ---- Conversions and intrinsics of later work, used by calls and references ----
exprnode *mkexp_conv(uint32_t target, exprnode *e);
exprnode *mkexp_listconv(uint32_t eltype, exprnode *e);
exprnode *mkexp_construct(uint32_t type, kvlstcell *args);
// Fixes an untyped routine used as a value to a routine-reference type (0: its own).
exprnode *fixproc(exprnode *procref, uint32_t type, kvhte *routine);
// Intrinsic functions (numbers 36 and up) and procedures of the compiler.
exprnode *makespfctcall(kvhte *routine, kvlstcell *args);
statnode *makespprocall(const char *name, int number, kvlstcell *args);
// The symbol of a named constant set, found or created (storage 0: a constant group).
kvhte *nameconstset(const char *name, uint32_t kind, uint32_t storage);
// The assignment statement of a place: 0 built, 1 error.
int buildassign(exprnode *target, long op, exprnode *value);

// ---- Services of the back end and of later front-end work ----
statnode *compsetparam(const char *name, exprnode *value);
// Call of runtime internal function `number` inside an expression, of value code
// `code`; place: the result designates a place (mccall.cpp).
exprnode *mkexp_intcall(uint32_t code, int number, kvlstcell *args, int place);
void parseannot(const char *name, const char *value);
int loadpkgbim(const char *name, int flags, int import);
void setbimprefix(const char *prefix);
// A routine of a package is used: a routine of a package named by `uses' becomes a
// requirement of the model (the back end's package linker).
void usepkgproc(kvhte *routine);
// Deprecation mark of a package or module routine, measured against the version in use:
// 0 none, -1 deprecated from a later version, 1 deprecated in it. Either mark is warned.
int isdeprecated(kvhte *routine);

// Test hook: every statement stub that receives an expression (expression statements,
// assignments) hands it here when set.
extern void (*mcstmthook)(const char *builder, exprnode *value);

#endif
