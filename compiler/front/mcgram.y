/* The Kavri grammar. bison turns it into the table-driven parser `parsemodel`,
 * which pulls tokens from `readtoken` (mclexer.cpp) and reports syntax errors through
 * `synerror` (mcsynerr.cpp). Every action is one call into a builder of mcbuild.h;
 * a builder that returns null (or a failure status) makes its production fail, which
 * the parser treats as a syntax error without a further message (YYERROR).
 *
 * The grammar is ambiguous at six places; the precedences below settle each of them,
 * so bison must find no conflict left to report. */

%code top {
/* The parser's entry points and globals carry the compiler's names: the lookahead and
 * its value cell are shared with the lexer and the syntax-error routine. */
#define yyparse parsemodel
#define yylex readtoken
#define yyerror synerror
#define yylval kvmclval
#define yychar kvmcchar
#define yynerrs kvmcnerrs
}

%code requires {
#include "compiler/front/mcbuild.h"
}

%code {
/* The stack starts at 200 entries and doubles up to 10000 ("memory exhausted"). */
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

/* A builder's null result or nonzero status fails the production. */
#define FAIL_IF(c) do { if (c) { ++kvmcs.nbfailed; YYERROR; } } while (0)
/* Status of a builder that closes a loop block: 0 ok, 1 fail, 2 end the parse. */
#define LOOP_STATUS(s) do { int st_ = (s); if (st_ == 2) YYABORT; if (st_) YYERROR; } while (0)
}

%define api.value.type {kvmccell}
%define api.token.prefix {T_}
/* No conflict beyond those the precedences settle. In a deterministic (LALR) parser
 * bison already refuses every reduce/reduce conflict under %expect 0; it accepts
 * %expect-rr only for GLR parsers. */
%expect 0

/* Token codes of the lexer and the keyword table, declared with their numbers. */
%token EOI 0
%token LEXERR 258 NL 259 UNDEFIDENT 261
%token GE 270 EQEQ 271 LE 272 NE 273
%token NOT 280 AND 281 OR 282
%token ASSIGN 283 ADDASSIGN 284 SUBASSIGN 285
%token IN 286 DCOLON 288 ARROW 289
%token INTCONST 291 REALCONST 292 STRCONST 293 TRUE 294 FALSE 295
%token IDENT 300 IDENT_LP 301 FUNCNAME 302 FUNCNAME_LP 303 PROCNAME 304 PROCNAME_LP 305
%token TYPENAME 306 NEWIDENT 307 NSNAME 308
%token QIDENT 310 QIDENT_LP 311 QFUNCNAME 312 QFUNCNAME_LP 313 QPROCNAME 314
%token QPROCNAME_LP 315 QNEWIDENT 317
%token BOOLEAN 400 INTEGER 401 REAL 402 STRING 403 MPVAR 404 LINCTR 405
%token ARRAY 420 SET 421 LIST 422 RECORD 423 OF 424 RANGE 425 DYNAMIC 426 HASHMAP 427
%token DECLARATIONS 450 END 451 DO 452 ELSE 453 FORALL 454 IF 455 REPEAT 456 USES 457
%token MODEL 458 THEN 459 UNTIL 460 WHILE 461 ELIF 462 CASE 463 OPTIONS 464
%token PARAMETERS 465 NEXT 466 BREAK 467 INITIALISATIONS 468 TO 469 FROM 470 AS 471
%token PROCEDURE 472 FUNCTION 473 PUBLIC 474 FORWARD 475 INCLUDE 476 PACKAGE 477
%token VERSION 478 REQUIREMENTS 479 IMPORTS 480 EVALUATION 481 WITH 482 COUNTER 483
%token RETURN 484 NAMESPACE 485 NSSEARCH 486 NSGROUP 487 SHARED 488 CONSTANT 489
%token INTER 500 MAX 501 MIN 502 DIV 503 MOD 504 PROD 505 SUM 506 UNION 507
%token DOTDOT 508 COUNT 509 UNDERSCORE_C 510 IS 511 ELLIPSIS 512
%token IS_FREE 520 IS_CONTINUOUS 521 IS_INTEGER 522 IS_BINARY 523 IS_SEMCONT 524
%token IS_PARTINT 525 IS_SEMINT 526 IS_SOS1 527 IS_SOS2 528
%token NONASCII 999

/* The six resolutions, loosest first:
 * - `is` after `primary ^ primary` reduces the power first;
 * - logical `and` is left associative and binds looser than `not`, which binds looser
 *   than the comparisons ("not a = b" is not(a = b)); "not in" continues an `and`;
 * - sum/union/min/max and unary +/- take the whole product (-a*b is -(a*b));
 * - the product operators form one left-associative level;
 * - prod/inter bind tighter than a product;
 * - `^` is right associative;
 * - `set`, `list` and `array` in a type test take a following `of`. */
%precedence IS
%left AND
%left NOT
%precedence '<' '=' '>' GE LE NE IN
%precedence AGG_WIDE
%left '*' '/' DIV MOD
%precedence AGG_TIGHT
%right '^'
%precedence TYPE_SHORT
%precedence OF

%start source

%%

/* ---- Program structure ---- */

source:
    parse_begin program line_mark { if (endparse()) YYABORT; YYACCEPT; }
  ;
parse_begin:
    %empty { beginparse(); }
  ;
program: model | package ;

model:
    MODEL model_name { model_named($2.s); } header_opt { header_done(); }
    parameters_opt body end_model
  ;
model_name:
    STRCONST
  | NEWIDENT { $$.s = symname($1.sym); }
  | error { $$.s = model_name_error(); }
  ;
end_model:
    %empty { expected_here("end-model", 0); }
  | END '-' MODEL
  | END error { expected_here("end-model", 1); }
  ;

package:
    PACKAGE NEWIDENT { package_named($2.sym); } header_opt { header_done(); }
    parameters_opt body end_package { package_end(); }
  ;
end_package:
    %empty { expected_here("end-package", 0); }
  | END '-' PACKAGE
  | END error { expected_here("end-package", 1); }
  ;

header_opt: %empty | header ;
header:
    stmt_start header_item
  | header stmt_start header_item
  ;
header_item:
    { lexmode_uses(); } uses_stmt { setlexmode(0); }
  | options_stmt
  | version_stmt
  | { lexmode_namespace(); } namespace_stmt { setlexmode(0); }
  ;
sep_opt: %empty | NL | ';' ;

options_stmt:
    OPTIONS new_names sep_opt { apply_options($2.lst); }
  ;
uses_stmt:
    USES strings sep_opt { uses_packages($2.lst); }
  | IMPORTS strings sep_opt { import_packages($2.lst); }
  ;
strings:
    STRCONST { $$.lst = add_string(nullptr, $1.s); FAIL_IF(!$$.lst); }
  | strings ',' STRCONST { $$.lst = add_string($1.lst, $3.s); FAIL_IF(!$$.lst); }
  ;
namespace_stmt:
    NAMESPACE ns_names sep_opt { use_namespaces($2.lst, 0); }
  | NSSEARCH ns_names sep_opt { use_namespaces($2.lst, 1); }
  | NSGROUP ns_name ':' strings sep_opt { group_namespace($2.sym, $4.lst); }
  | NSGROUP ns_name sep_opt { group_namespace($2.sym, nullptr); }
  ;
ns_name: NEWIDENT | QNEWIDENT | NSNAME ;
ns_names:
    ns_name { $$.lst = gramcons($1.p, nullptr); }
  | ns_names ',' ns_name { $$.lst = gramcons($3.p, $1.lst); }
  | ns_names ',' error
  | error { $$.lst = nullptr; }
  ;
version_stmt:
    VERSION { read_version_stmt(); }
  ;

parameters_opt:
    %empty
  | { regmcannots(0); } PARAMETERS nl_opt { params_begin(); } param_list { params_end($5.lst); }
    end_parameters
  ;
end_parameters:
    END '-' PARAMETERS nl_opt
  | END error { expected_here("end-parameters", 1); }
  ;
param_list:
    stmt_start param_decl decl_end { $$.lst = gramkeep($2.p, nullptr); }
  | param_list stmt_start param_decl decl_end { $$.lst = gramkeep($3.p, $1.lst); }
  ;
param_decl:
    NEWIDENT { param_named($1.sym); } '=' decl_value { $$.p = model_param($1.sym, $4.exp); }
  | STRCONST ':' conv_type { $$.p = package_param($1.s, $3.i); }
  | error { counterror(); $$.p = nullptr; }
  ;

body:
    stmt_start body_item
  | body stmt_start body_item
  ;
body_item:
    declarations_block | requirements_block | proc_def | func_def
  | forward_proc | forward_func | include_stmt
  | statement { regmcannots(0); }
  | with_block
  ;
requirements_block:
    REQUIREMENTS nl_opt { requirements_begin(); } req_list { requirements_end(); } end_requirements
  ;
end_requirements:
    END '-' REQUIREMENTS nl_opt
  | END error { expected_here("end-requirements", 1); }
  ;
include_stmt:
    INCLUDE model_name { include_file($2.s); } nl_opt
  ;

decl_end:
    NL { semicolon_missing(); }
  | ';'
  ;
item_end_opt:
    %empty { semicolon_missing(); }
  | ';'
  ;
stmt_end: ';' | NL ;
nl_opt: %empty | NL ;
stmt_start:
    %empty { setlexmode(10); }
  ;
srcloc_mark:
    %empty { $$.i = srcline_mark(); }
  ;
line_mark:
    %empty { append_line_mark(); }
  ;

/* ---- Declarations ---- */

declarations_block:
    public_opt DECLARATIONS nl_opt { decl_block_begin(); } decl_list { decl_block_end(); }
    end_declarations
  ;
public_opt:
    %empty { public_none(); }
  | PUBLIC { public_item(); }
  ;
shared_opt:
    %empty { $$.i = 0; }
  | SHARED { $$.i = shared_item(); }
  ;
end_declarations:
    END '-' DECLARATIONS nl_opt
  | END error { expected_here("end-declarations", 1); }
  ;
decl_list:
    stmt_start public_opt decl_item decl_end
  | decl_list stmt_start public_opt decl_item decl_end
  ;
decl_item:
    type_decl | const_decl | var_decl | decl_routine
  | error { counterror(); }
  ;

name_eq:
    decl_name { name_eq_mark($1.sym); } '='
  ;
const_decl:
    name_eq decl_value { declare_const($1.sym, $2.exp); }
  ;
decl_value:
    value_or_ctr { $$.exp = expr_value($1.exp); FAIL_IF(!$$.exp); }
  ;
names_colon:
    decl_names { names_mark($1.lst); } ':'
  ;
var_decl:
    names_colon shared_opt var_type { declare_vars($1.lst, $2.i, $3.i); }
  | names_colon shared_opt array_storage_opt ARRAY '(' index_sets ')' of_opt elem_type
    { declare_arrays($1.lst, $2.i, $3.i, $6.lst, $9.i); }
  | names_colon shared_opt set_storage_opt SET of_opt set_type_of
    { declare_sets($1.lst, $2.i, $3.i, $6.i); }
  | names_colon shared_opt set_storage_opt RANGE range_of_opt
    { declare_ranges($1.lst, $2.i, $3.i); }
  | names_colon shared_opt LIST of_opt elem_type { declare_lists($1.lst, $2.i, $5.i); }
  | decl_names { expected_here(":", 1); YYERROR; }
  ;
array_storage_opt:
    %empty { $$.i = 0; }
  | DYNAMIC { $$.i = 0x60000; }
  | HASHMAP { $$.i = 0x20000; }
  ;
set_storage_opt:
    %empty { $$.i = 0; }
  | DYNAMIC { $$.i = 1024; }
  ;
of_opt:
    %empty { expected_here("of", 1); YYERROR; }
  | OF
  ;
range_of_opt: %empty | SET | SET of_opt INTEGER ;

type_decl:
    name_eq type_def { FAIL_IF(declare_typedef($1.sym, $2.i)); }
  | TYPENAME '=' type_def { redefine_type($1.sym, $3.i); }
  | TYPENAME '=' { $$.i = record_flags(); } record_public_opt RECORD nl_opt field_list end_record
    { FAIL_IF(declare_record($1.sym, 1, $3.i, $7.lst)); }
  | name_eq { $$.i = record_flags(); } record_public_opt RECORD nl_opt field_list end_record
    { FAIL_IF(declare_record($1.sym, 0, $2.i, $6.lst)); }
  ;
end_record:
    END '-' RECORD { regmcannots(1); }
  ;
record_public_opt:
    %empty
  | PUBLIC { record_public(); }
  ;
field_list:
    field_decl decl_end
  | field_list field_decl decl_end { $$.lst = gramconcat($2.lst, $1.lst); }
  ;
fields_opt:
    %empty { $$.lst = nullptr; }
  | field_list
  ;
field_decl:
    field_public_opt any_names ':' elem_type { $$.lst = record_fields($1.i, $2.lst, $4.i); }
  | error { $$.lst = nullptr; }
  ;
field_public_opt:
    %empty { $$.i = field_public_none(); }
  | PUBLIC { $$.i = field_public(); }
  ;
basic_type:
    INTEGER { $$.i = 1; }
  | STRING { $$.i = 3; }
  | BOOLEAN { $$.i = 4; }
  | REAL { $$.i = 2; }
  | MPVAR { $$.i = 5; }
  | LINCTR { $$.i = 6; }
  | TYPENAME { $$.i = typename_type($1.sym); FAIL_IF($$.i < 0); }
  ;
basic_type_kw:
    INTEGER { $$.i = 1; }
  | STRING { $$.i = 3; }
  | BOOLEAN { $$.i = 4; }
  | REAL { $$.i = 2; }
  | MPVAR { $$.i = 5; }
  | LINCTR { $$.i = 6; }
  ;
const_type:
    CONSTANT TYPENAME { $$.i = constant_type($2.sym); FAIL_IF($$.i < 0); }
  ;
set_elem_type: basic_type | const_type ;
type_def:
    basic_type
  | RANGE range_of_opt { $$.i = range_type(0); FAIL_IF($$.i < 0); }
  | DYNAMIC RANGE range_of_opt { $$.i = range_type(1); FAIL_IF($$.i < 0); }
  | SET of_opt set_type_of { $$.i = set_type(0, $3.i); FAIL_IF($$.i < 0); }
  | DYNAMIC SET of_opt set_type_of { $$.i = set_type(1, $4.i); FAIL_IF($$.i < 0); }
  | LIST of_opt elem_type { $$.i = list_type($3.i); FAIL_IF($$.i < 0); }
  | array_storage_opt ARRAY '(' index_sets ')' of_opt elem_type
    { $$.i = array_type($1.i, $4.lst, $7.i); FAIL_IF($$.i < 0); }
  | problem_type_combo | union_type | routine_type
  ;
var_type:
    basic_type | problem_type_combo | union_type | routine_type
  | { $$.i = record_flags(); } record_public_opt RECORD nl_opt field_list end_record
    { $$.i = anon_record($1.i, $5.lst); FAIL_IF($$.i < 0); }
  ;
elem_type:
    type_def
  | { $$.i = record_flags(); } record_public_opt RECORD nl_opt field_list end_record
    { $$.i = anon_record($1.i, $5.lst); FAIL_IF($$.i < 0); }
  ;
set_type_of: elem_type | const_type ;
problem_type:
    TYPENAME { $$.i = problem_type($1.sym); FAIL_IF($$.i < 0); }
  | problem_type_combo
  ;
problem_type_combo:
    TYPENAME AND problem_names { $$.i = problem_combo($1.sym, $3.lst); FAIL_IF($$.i < 0); }
  ;
problem_names:
    TYPENAME { $$.lst = gramcons($1.p, nullptr); }
  | problem_names AND TYPENAME { $$.lst = gramcons($3.p, $1.lst); }
  ;
union_type:
    basic_type OR union_members { $$.i = union_type($1.i, $3.lst); FAIL_IF($$.i < 0); }
  ;
union_members:
    basic_type { $$.lst = gramconsint($1.i, nullptr); }
  | union_members OR basic_type { $$.lst = gramconsint($3.i, $1.lst); }
  ;
routine_type:
    PROCEDURE { $$.i = routine_type(0, nullptr, 0); FAIL_IF($$.i < 0); }
  | PROCEDURE { routine_type_open(); } '(' formal_params
    { $$.i = routine_type(1, $4.lst, 0); FAIL_IF($$.i < 0); }
  | FUNCTION ':' elem_type { $$.i = routine_type(0, nullptr, $3.i); FAIL_IF($$.i < 0); }
  | FUNCTION { routine_type_open(); } '(' formal_params ':' elem_type
    { $$.i = routine_type(1, $4.lst, $6.i); FAIL_IF($$.i < 0); }
  | FUNCTION error { YYERROR; }
  ;

req_list:
    stmt_start req_item decl_end
  | req_list stmt_start req_item decl_end
  ;
req_item:
    names_colon var_type { require_vars($1.lst, 0x1000, $2.i, nullptr); }
  | names_colon array_storage_opt ARRAY '(' index_sets ')' of_opt elem_type
    { require_vars($1.lst, 0x2000 | $2.i, $8.i, $5.lst); }
  | names_colon SET of_opt set_type_of { require_vars($1.lst, 0x3000, $4.i, nullptr); }
  | names_colon RANGE range_of_opt { require_vars($1.lst, 0x23000, 1, nullptr); }
  | names_colon LIST of_opt elem_type { require_vars($1.lst, 0x4000, $4.i, nullptr); }
  | PROCEDURE { routine_block_open(0); } proc_sig { require_routine($3.sym); }
  | FUNCTION { routine_block_open(0); } func_sig { require_routine($3.sym); }
  | TYPENAME '=' RECORD nl_opt fields_opt end_record { require_record($1.sym, 1, $5.lst); }
  | name_eq RECORD nl_opt fields_opt end_record { require_record($1.sym, 0, $4.lst); }
  | decl_names { expected_here(":", 1); YYERROR; }
  | error
  ;

decl_routine:
    PROCEDURE { FAIL_IF(routine_open(0x40000000)); } proc_sig { declare_routine($3.sym); }
  | FUNCTION { FAIL_IF(routine_open(0x20000000)); } func_sig { declare_routine($3.sym); }
  ;
forward_proc:
    FORWARD proc_head { forward_routine($2.sym); }
  ;
forward_func:
    FORWARD func_head { forward_routine($2.sym); }
  ;
proc_def:
    proc_head { routine_body_begin($1.sym); } body end_procedure { endroutine(); }
  ;
func_def:
    func_head { routine_body_begin($1.sym); } body end_function { endroutine(); }
  ;
end_procedure:
    END '-' PROCEDURE line_mark nl_opt
  | END error { expected_here("end-procedure", 1); }
  ;
end_function:
    END '-' FUNCTION line_mark nl_opt
  | END error { expected_here("end-function", 1); }
  ;
proc_head:
    public_opt PROCEDURE { FAIL_IF(routine_head_open(0x40000000)); } proc_sig
    { routine_annots($4.sym); } NL { $$.sym = routine_head_done($4.sym); }
  ;
func_head:
    public_opt FUNCTION { FAIL_IF(routine_head_open(0x20000000)); } func_sig
    { routine_annots($4.sym); } NL { $$.sym = routine_head_done($4.sym); }
  ;
proc_sig:
    new_name { $$.sym = open_routine(0, $1.p, nullptr, 0); FAIL_IF(!$$.sym); }
  | proc_name { $$.sym = open_routine(0, $1.p, nullptr, 0); FAIL_IF(!$$.sym); }
  | new_name '(' formal_params { $$.sym = open_routine(0, $1.p, $3.lst, 1); FAIL_IF(!$$.sym); }
  | proc_name_lp '(' formal_params { $$.sym = open_routine(0, $1.p, $3.lst, 1); FAIL_IF(!$$.sym); }
  | func_name { routine_kind_clash(0); YYERROR; }
  | func_name_lp { routine_kind_clash(0); YYERROR; }
  ;
func_sig:
    new_name ':' elem_type { $$.sym = open_routine($3.i, $1.p, nullptr, 0); FAIL_IF(!$$.sym); }
  | func_name ':' elem_type { $$.sym = open_routine($3.i, $1.p, nullptr, 0); FAIL_IF(!$$.sym); }
  | new_name '(' formal_params ':' elem_type
    { $$.sym = open_routine($5.i, $1.p, $3.lst, 1); FAIL_IF(!$$.sym); }
  | func_name_lp '(' formal_params ':' elem_type
    { $$.sym = open_routine($5.i, $1.p, $3.lst, 1); FAIL_IF(!$$.sym); }
  | proc_name { routine_kind_clash(1); YYERROR; }
  | proc_name_lp { routine_kind_clash(1); YYERROR; }
  ;
formal_params:
    param_groups ')'
  | decl_names ':' ELLIPSIS ')' { FAIL_IF(varargs_param(nullptr, $1.lst, &$$.lst)); }
  | ELLIPSIS ')' { FAIL_IF(varargs_param(nullptr, nullptr, &$$.lst)); }
  | param_groups ',' decl_names ':' ELLIPSIS ')' { FAIL_IF(varargs_param($1.lst, $3.lst, &$$.lst)); }
  | param_groups ',' ELLIPSIS ')' { FAIL_IF(varargs_param($1.lst, nullptr, &$$.lst)); }
  | error ')' { $$.lst = nullptr; }
  ;
param_groups:
    param_group
  | param_groups ',' param_group { $$.lst = gramconcat($1.lst, $3.lst); }
  ;
param_group:
    decl_names ':' var_type { $$.lst = routine_params($1.lst, 0x1000, $3.i, nullptr); }
  | var_type { $$.lst = routine_params(nullptr, 0x1000, $1.i, nullptr); }
  | decl_names ':' ARRAY '(' index_sets ')' of_opt elem_type
    { $$.lst = array_param($1.lst, $5.lst, $8.i); }
  | ARRAY '(' index_sets ')' of_opt elem_type { $$.lst = array_param(nullptr, $3.lst, $6.i); }
  | decl_names ':' SET of_opt set_type_of { $$.lst = routine_params($1.lst, 0x63000, $5.i, nullptr); }
  | SET of_opt set_type_of { $$.lst = routine_params(nullptr, 0x63000, $3.i, nullptr); }
  | decl_names ':' RANGE range_of_opt { $$.lst = routine_params($1.lst, 0x23000, 1, nullptr); }
  | RANGE range_of_opt { $$.lst = routine_params(nullptr, 0x23000, 1, nullptr); }
  | decl_names ':' LIST of_opt elem_type { $$.lst = routine_params($1.lst, 0x4000, $5.i, nullptr); }
  | LIST of_opt set_type_of { $$.lst = routine_params(nullptr, 0x24000, $3.i, nullptr); }
  ;

decl_name:
    NEWIDENT
  | QNEWIDENT { $$.sym = qualified_decl_name($1.sym); FAIL_IF(!$$.sym); }
  | QIDENT { $$.sym = existing_qualified_name($1.sym); }
  | IDENT { $$.sym = existing_decl_name($1.sym); }
  ;
decl_names:
    decl_name { $$.lst = gramcons($1.p, nullptr); }
  | decl_names ',' decl_name { $$.lst = gramcons($3.p, $1.lst); }
  ;
any_name: NEWIDENT | IDENT | FUNCNAME | PROCNAME | TYPENAME | NSNAME ;
any_names:
    any_name { $$.lst = gramcons($1.p, nullptr); }
  | any_names ',' any_name { $$.lst = gramcons($3.p, $1.lst); }
  ;
new_name:
    NEWIDENT
  | QNEWIDENT { $$.p = qualified_mark($1.sym); }
  ;
proc_name: PROCNAME | QPROCNAME ;
proc_name_lp: PROCNAME_LP | QPROCNAME_LP ;
func_name: FUNCNAME | QFUNCNAME ;
func_name_lp: FUNCNAME_LP | QFUNCNAME_LP ;
ident:
    IDENT { FAIL_IF(private_use($1.sym)); }
  | QIDENT { FAIL_IF(private_use($1.sym)); }
  ;
ident_lp:
    IDENT_LP { FAIL_IF(private_use($1.sym)); }
  | QIDENT_LP { FAIL_IF(private_use($1.sym)); }
  ;

index_sets:
    index_set { $$.lst = gramcons($1.p, nullptr); }
  | index_sets ',' index_set { $$.lst = gramcons($3.p, $1.lst); }
  ;
index_set:
    index_expr { $$.p = index_set_expr($1.exp); FAIL_IF(!$$.p); }
  | basic_type { $$.p = index_set_type($1.i); FAIL_IF(!$$.p); }
  | anon_set_type { $$.p = index_set_named(nullptr, $1.i); FAIL_IF(!$$.p); }
  | decl_name ':' anon_set_type { $$.p = index_set_named($1.sym, $3.i); FAIL_IF(!$$.p); }
  | decl_name ':' TYPENAME { $$.p = index_set_typename($1.sym, $3.sym); FAIL_IF(!$$.p); }
  | NEWIDENT { not_defined($1.sym); YYERROR; }
  | QNEWIDENT { not_defined($1.sym); YYERROR; }
  ;
/* An index set written as an expression: a set or a range. */
index_expr: range_expr ;
anon_set_type:
    SET of_opt set_elem_type { $$.i = anon_set_type($3.i); FAIL_IF($$.i < 0); }
  | RANGE range_of_opt { $$.i = anon_set_type(0); FAIL_IF($$.i < 0); }
  ;

/* ---- Statements ---- */

statement:
    ref assign_op expr_end { assign_stmt($1.p, $2.i, $3.exp); }
  | ref DCOLON '(' index_tuples ')' nl_opt init_list stmt_end { inline_init($1.p, $4.lst, $7.lst); }
  | ref DCOLON init_list stmt_end { inline_init($1.p, nullptr, $3.lst); }
  | NEWIDENT stmt_end { undefined_stmt($1.sym); }
  | NEWIDENT error
  | NEWIDENT new_marked subscript stmt_end { undefined_stmt($1.sym); }
  | NEWIDENT assign_op { undef_mark($1.sym); } expr_end { implicit_assign($1.sym, $2.i, $4.exp); }
  | NEWIDENT new_marked subscript assign_op expr_end { implicit_element($1.sym, $3.lst, $4.i, $5.exp); }
  | proc_name_lp call_args stmt_end { call_stmt($1.sym, $2.lst, 1); }
  | proc_name stmt_end { call_stmt($1.sym, nullptr, 0); }
  | expr_end { expr_stmt($1.exp); }
  | IF cond nl_opt THEN { then_open($2.exp); } stmt_list { then_close(); } if_tail
  | IF cond ':' { then_open($2.exp); } statement { if_single_close(); }
  | CASE expr nl_opt OF { case_open($2.exp); } case_tail { case_close($6.lst); }
  | label_opt FORALL '(' iter_spec { loop_label($1.s); } loop_body { LOOP_STATUS(forall_stmt($4.lst)); }
  | label_opt WHILE '(' srcloc_mark cond ')' nl_opt { while_open($1.s); } loop_body
    { while_stmt($4.i, $5.exp); }
  | label_opt REPEAT line_mark { repeat_open($1.s); } stmt_list UNTIL srcloc_mark expr_end
    { repeat_stmt($7.i, $8.exp); }
  | label WITH with_spec { loop_label($1.s); } DO nl_opt stmt_list end_do
    { LOOP_STATUS(with_stmt($3.lst)); }
  | WITH with_spec DO nl_opt stmt_list end_do { LOOP_STATUS(with_stmt($2.lst)); }
  | NEXT label_ref_opt stmt_end { loop_jump(0, $2.i); }
  | BREAK label_ref_opt stmt_end { loop_jump(1, $2.i); }
  | RETURN stmt_end { return_stmt(); }
  | init_block nl_opt
  | error
  ;
if_tail:
    end_if
  | elif_list end_if
  | elif_list else_part end_if
  | else_part end_if
  ;
elif_list: elif_part | elif_list elif_part ;
elif_part:
    ELIF stmt_start cond nl_opt THEN { elif_open($3.exp); } stmt_list { then_close(); }
  ;
else_part:
    ELSE { else_open(); } stmt_list { else_close(); }
  ;
end_if:
    END '-' IF nl_opt { if_close(); }
  | END error { expected_here("end-if", 0); if_close(); }
  ;
case_tail:
    case_items END '-' CASE nl_opt
  | error END '-' CASE nl_opt { $$.lst = case_error(); }
  ;
case_items:
    case_list
  | case_list case_else { $$.lst = gramcons($2.p, $1.lst); }
  ;
case_list:
    case_item { $$.lst = case_list(nullptr, $1.p); FAIL_IF(!$$.lst); }
  | case_list case_item { $$.lst = case_list($1.lst, $2.p); FAIL_IF(!$$.lst); }
  ;
case_item:
    expr_list_c nl_opt ':' { case_labels($1.lst); } loop_body { $$.p = case_item($1.lst); }
  ;
case_else:
    ELSE { else_open(); } stmt_list { $$.p = case_else(); }
  ;
label_opt:
    %empty { $$.s = nullptr; }
  | label
  ;
label:
    STRCONST ':'
  | NEWIDENT ':' { $$.s = symname($1.sym); }
  ;
label_ref_opt:
    %empty { $$.i = 1; }
  | INTCONST
  | STRCONST { $$.i = labeldepth($1.s); FAIL_IF($$.i < 0); }
  | NEWIDENT { $$.i = labeldepth(symname($1.sym)); FAIL_IF($$.i < 0); }
  ;
loop_body:
    stmt_start statement
  | DO nl_opt stmt_list end_do
  ;
end_do:
    END '-' DO nl_opt
  | END error { expected_here("end-do", 1); }
  ;
stmt_list:
    stmt_start stmt_item
  | stmt_list stmt_start stmt_item
  ;
stmt_item: statement | with_stmt ;
expr_end:
    expr stmt_end
  | error stmt_end { counterror(); $$.exp = nullptr; }
  ;
assign_op:
    ASSIGN { $$.i = 0; }
  | ADDASSIGN { $$.i = 256; }
  | SUBASSIGN { $$.i = 512; }
  | ':' { expected_here(":=", 1); YYERROR; }
  ;
cond:
    expr { $$.exp = logical_cond($1.exp); }
  | error { $$.exp = nullptr; }
  ;

with_block:
    WITH ref_value { FAIL_IF(problem_enter($2.exp)); } DO nl_opt body end_do { problem_leave(); }
  | WITH problem_type { problem_type_enter($2.i); } DO nl_opt body end_do { problem_leave(); }
  ;
with_stmt:
    WITH ref_value { FAIL_IF(problem_enter($2.exp)); } DO nl_opt stmt_list end_do { problem_leave(); }
  | WITH problem_type { problem_type_enter($2.i); } DO nl_opt stmt_list end_do { problem_leave(); }
  ;

init_block:
    INITIALISATIONS FROM nl_opt expr nl_opt { FAIL_IF(init_open($4.exp)); } init_items
    END '-' INITIALISATIONS { FAIL_IF(init_block(0, $4.exp, $7.lst)); }
  | INITIALISATIONS TO nl_opt expr nl_opt { FAIL_IF(init_open($4.exp)); } init_items
    END '-' INITIALISATIONS { FAIL_IF(init_block(1, $4.exp, $7.lst)); }
  ;
init_items:
    init_item { $$.lst = gramkeep($1.p, nullptr); }
  | init_ns_item
  | init_items init_item { $$.lst = gramkeep($2.p, $1.lst); }
  | init_items init_ns_item { $$.lst = gramconcat($2.lst, $1.lst); }
  | error { $$.lst = nullptr; }
  ;
init_item:
    ident item_end_opt nl_opt { $$.p = init_item_named($1.sym, nullptr, nullptr); }
  | ident_lp '(' index_names ')' item_end_opt nl_opt { $$.p = init_item_named($1.sym, $3.lst, nullptr); }
  | ident_lp '(' index_names ')' AS expr item_end_opt nl_opt
    { $$.p = init_item_named($1.sym, $3.lst, $6.exp); }
  | init_ref AS expr item_end_opt nl_opt { $$.p = init_item_refs(gramcons($1.p, nullptr), $3.exp); }
  | '[' init_ref ',' init_refs ']' AS expr item_end_opt nl_opt
    { $$.p = init_item_refs(gramconcat($4.lst, gramcons($2.p, nullptr)), $7.exp); }
  ;
init_ns_item:
    NSNAME item_end_opt nl_opt { $$.lst = nsinititems($1.sym, nullptr); }
  | NSNAME AS STRCONST item_end_opt nl_opt { $$.lst = nsinititems($1.sym, $3.s); }
  ;
init_ref:
    ident { $$.p = init_ref_name($1.sym); }
  | EVALUATION OF expr { $$.p = init_ref_eval($3.exp); FAIL_IF(!$$.p); }
  ;
init_refs:
    init_ref { $$.lst = gramcons($1.p, nullptr); }
  | init_refs ',' init_ref { $$.lst = gramcons($3.p, $1.lst); }
  ;
index_names:
    index_name { $$.lst = gramcons($1.p, nullptr); }
  | index_names ',' index_name { $$.lst = gramcons($3.p, $1.lst); }
  ;
index_name:
    any_name { $$.p = index_name($1.sym, nullptr); }
  | index_head '(' index_names ')' { $$.p = index_name($1.sym, $3.lst); }
  ;
index_head: any_name | IDENT_LP | PROCNAME_LP | FUNCNAME_LP ;

/* ---- Iterators ---- */

iter_spec: iter_list nl_opt ;
/* The loop's block opens before either form, so that the rule closing it (the loop's or
   the aggregate's) closes its own block also after an error in the iterators. */
iter_list:
    iter_begin iterators ')' { FAIL_IF(check_iterators($2.lst)); $$.lst = $2.lst; }
  | iter_begin error ')' { $$.lst = nullptr; }
  ;
iter_begin: %empty { iter_open(); } ;
iterators:
    iterator
  | iterators ',' iterator { $$.lst = gramconcat($1.lst, $3.lst); }
  ;
iterator:
    new_names IN { iter_names($1.lst); } iter_set { $$.lst = iter_over($1.lst, $4.exp); }
    cond_opt { $$.lst = iter_filter($5.lst, $6.exp); FAIL_IF(!$$.lst); }
  | NEWIDENT '=' { iter_names(gramcons($1.p, nullptr)); } expr { $$.lst = iter_single($1.sym, $4.exp); }
    cond_opt { $$.lst = iter_filter($5.lst, $6.exp); FAIL_IF(!$$.lst); }
  | { counter_open(); } iter_expr counter_opt { $$.lst = iter_expr_clause($2.exp, $3.i); FAIL_IF(!$$.lst); }
  | NEWIDENT AS COUNTER { $$.lst = new_counter($1.sym); FAIL_IF(!$$.lst); }
  ;
/* What an iterator runs over: a set, a range or a list. */
iter_set: range_expr ;
iter_expr:
    expr { $$.exp = iter_expr_check($1.exp); FAIL_IF(!$$.exp); }
  ;
cond_opt:
    %empty { $$.exp = nullptr; }
  | '|' cond { $$.exp = $2.exp; }
  ;
counter_opt:
    %empty { $$.i = 0; }
  | AS COUNTER { $$.i = 1; }
  ;
new_names:
    NEWIDENT { $$.lst = gramcons($1.p, nullptr); }
  | new_names ',' NEWIDENT { $$.lst = gramcons($3.p, $1.lst); }
  ;
with_spec: with_list nl_opt ;
with_list:
    { with_open(); } with_bindings { FAIL_IF(check_iterators($2.lst)); $$.lst = $2.lst; }
  | error { $$.lst = nullptr; }
  ;
with_bindings:
    with_binding
  | with_bindings ',' with_binding { $$.lst = gramconcat($1.lst, $3.lst); }
  ;
with_binding:
    NEWIDENT '=' { undef_mark($1.sym); } expr { $$.lst = with_binding($1.sym, nullptr, $4.exp); FAIL_IF(!$$.lst); }
  | NEWIDENT '(' new_names ')' '=' { undef_mark($1.sym); } expr
    { $$.lst = with_binding($1.sym, $3.lst, $7.exp); FAIL_IF(!$$.lst); }
  ;

/* ---- Expressions ---- */

expr:
    expr_any { $$.exp = expr_value($1.exp); FAIL_IF(!$$.exp); }
  ;
expr_any: or_expr | ctr_type_expr | array_expr ;
value_or_ctr: or_expr | ctr_type_expr ;
or_expr:
    and_expr
  | or_expr OR and_expr { $$.exp = mkexp_or($1.exp, $3.exp); FAIL_IF(!$$.exp); }
  | OR '(' iter_spec and_expr %prec AND { LOOP_STATUS(aggregate(T_OR, $3.lst, $4.exp, &$$.exp)); }
  ;
and_expr:
    range_expr
  | and_expr rel_op range_expr { $$.exp = mkexp_termls($2.i, $1.exp, $3.exp); FAIL_IF(!$$.exp); }
  | AND '(' iter_spec and_expr %prec AND { LOOP_STATUS(aggregate(T_AND, $3.lst, $4.exp, &$$.exp)); }
  | and_expr AND and_expr { $$.exp = mkexp_and($1.exp, $3.exp); FAIL_IF(!$$.exp); }
  | NOT and_expr %prec NOT { $$.exp = mkexp_not($2.exp); FAIL_IF(!$$.exp); }
  ;
range_expr:
    add_expr
  | add_expr DOTDOT add_expr { $$.exp = range_value($1.exp, $3.exp); FAIL_IF(!$$.exp); }
  ;
add_expr:
    mul_expr
  | add_expr '+' mul_expr { $$.exp = mkexp_add($1.exp, $3.exp); FAIL_IF(!$$.exp); }
  | add_expr '-' mul_expr { $$.exp = mkexp_sub($1.exp, $3.exp); FAIL_IF(!$$.exp); }
  ;
mul_expr:
    primary
  | agg_sum '(' iter_spec mul_expr %prec AGG_WIDE
    { LOOP_STATUS(aggregate($1.i, $3.lst, $4.exp, &$$.exp)); }
  | agg_minmax '(' iter_spec mul_expr %prec AGG_WIDE
    { LOOP_STATUS(aggregate($1.i, $3.lst, $4.exp, &$$.exp)); }
  | agg_prod '(' iter_spec mul_expr %prec AGG_TIGHT
    { LOOP_STATUS(aggregate($1.i, $3.lst, $4.exp, &$$.exp)); }
  | mul_expr '*' mul_expr { $$.exp = mkexp_mul($1.exp, $3.exp); FAIL_IF(!$$.exp); }
  | mul_expr '/' mul_expr { $$.exp = mkexp_div($1.exp, $3.exp, 2); FAIL_IF(!$$.exp); }
  | mul_expr DIV mul_expr { $$.exp = mkexp_div($1.exp, $3.exp, 1); FAIL_IF(!$$.exp); }
  | mul_expr MOD mul_expr { $$.exp = mkexp_mod($1.exp, $3.exp); FAIL_IF(!$$.exp); }
  | '+' mul_expr %prec AGG_WIDE { $$.exp = $2.exp; }
  | '-' mul_expr %prec AGG_WIDE { $$.exp = mkexp_neg($2.exp); FAIL_IF(!$$.exp); }
  ;
agg_sum:
    SUM { $$.i = T_SUM; }
  | UNION { $$.i = T_UNION; }
  ;
agg_minmax:
    MIN { $$.i = T_MIN; }
  | MAX { $$.i = T_MAX; }
  ;
agg_prod:
    PROD { $$.i = T_PROD; }
  | INTER { $$.i = T_INTER; }
  ;
primary:
    INTCONST { $$.exp = mkexp_int($1.i); }
  | REALCONST { $$.exp = mkexp_real($1.r); }
  | STRCONST { $$.exp = mkexp_str($1.s); }
  | TRUE { $$.exp = mkexp_true(); }
  | FALSE { $$.exp = mkexp_false(); }
  | UNDERSCORE_C '(' STRCONST ')' { $$.exp = message_text($3.s); }
  | ref_value { $$.exp = value_of_ref($1.exp); FAIL_IF(!$$.exp); }
  | func_name { $$.exp = function_call($1.sym, nullptr, 0); FAIL_IF(!$$.exp); }
  | func_name_lp call_args { $$.exp = function_call($1.sym, $2.lst, 1); FAIL_IF(!$$.exp); }
  | IF '(' cond ',' expr_any ',' expr_any ')' { $$.exp = mkexp_if($3.exp, $5.exp, $7.exp); FAIL_IF(!$$.exp); }
  | '(' expr_any ')' { $$.exp = $2.exp; }
  | '(' var_type_kw ')' { $$.exp = type_value($2.i); FAIL_IF(!$$.exp); }
  | primary '^' primary { $$.exp = mkexp_pow($1.exp, $3.exp); FAIL_IF(!$$.exp); }
  | set_literal
  | list_literal
  | conv_type '(' expr_any ')' { $$.exp = conversion($1.i, $3.exp); FAIL_IF(!$$.exp); }
  | basic_type_kw '.' NEWIDENT { $$.exp = typeprop($1.i, $3.sym); FAIL_IF(!$$.exp); }
  | TYPENAME '.' NEWIDENT { $$.exp = typeprop(typename_type($1.sym), $3.sym); FAIL_IF(!$$.exp); }
  | RANGE '(' range_expr ')' { $$.exp = as_range($3.exp); FAIL_IF(!$$.exp); }
  | LIST '(' range_expr ')' { $$.exp = as_list($3.exp); FAIL_IF(!$$.exp); }
  | SET '(' add_expr ')' { $$.exp = as_set($3.exp); FAIL_IF(!$$.exp); }
  | TYPENAME '(' { constructor_open($1.sym); } ctor_args { $$.exp = constructor($1.sym, $4.lst); FAIL_IF(!$$.exp); }
  | COUNT '(' iter_list { LOOP_STATUS(aggregate(T_COUNT, $3.lst, nullptr, &$$.exp)); }
  | primary is_op type_test { $$.exp = type_test($1.exp, $2.i, $3.i); FAIL_IF(!$$.exp); }
  | ARROW ref { $$.exp = gen_nameref($2.p, 1); FAIL_IF(!$$.exp); }
  | ARROW '(' expr ')' { $$.exp = mkexp_refof($3.exp); FAIL_IF(!$$.exp); }
  | ARROW '(' var_type_kw ')' { $$.exp = mkexp_newobj($3.i); FAIL_IF(!$$.exp); }
  | ARROW proc_name { $$.exp = mkexp_procref($2.sym); FAIL_IF(!$$.exp); }
  | ARROW func_name { $$.exp = mkexp_procref($2.sym); FAIL_IF(!$$.exp); }
  ;
var_type_kw:
    MPVAR { $$.i = 5; }
  | LINCTR { $$.i = 6; }
  | TYPENAME { $$.i = typename_type($1.sym); FAIL_IF($$.i < 0); }
  ;
is_op:
    IS { $$.i = 271; }
  | IS NOT { $$.i = 273; }
  ;
type_test:
    basic_type
  | RANGE { $$.i = 0x3001; }
  | SET %prec TYPE_SHORT { $$.i = 0x43000; }
  | SET OF basic_type { $$.i = $3.i + 0x43000; }
  | LIST %prec TYPE_SHORT { $$.i = 0x4000; }
  | LIST OF basic_type { $$.i = $3.i + 0x4000; }
  | ARRAY %prec TYPE_SHORT { $$.i = 0x2000; }
  | ARRAY OF basic_type { $$.i = $3.i + 0x2000; }
  | PROCEDURE { $$.i = 0x5000; }
  | FUNCTION { $$.i = 0x5fff; }
  | RECORD { $$.i = 0xa000; }
  ;
conv_type:
    INTEGER { $$.i = 1; }
  | STRING { $$.i = 3; }
  | BOOLEAN { $$.i = 4; }
  | REAL { $$.i = 2; }
  ;
rel_op:
    '<' { $$.i = 60; }
  | LE { $$.i = 272; }
  | '>' { $$.i = 62; }
  | GE { $$.i = 270; }
  | '=' { $$.i = 271; }
  | NE { $$.i = 273; }
  | IN { $$.i = 286; }
  | NOT IN { $$.i = 287; }
  ;

const_value:
    INTCONST { $$.exp = mkexp_int($1.i); }
  | '-' INTCONST { $$.exp = mkexp_int(-$2.i); }
  | REALCONST { $$.exp = mkexp_real($1.r); }
  | '-' REALCONST { $$.exp = mkexp_real(-$2.r); }
  | STRCONST { $$.exp = mkexp_str($1.s); }
  | UNDERSCORE_C '(' STRCONST ')' { $$.exp = message_text($3.s); }
  | TRUE { $$.exp = mkexp_true(); }
  | FALSE { $$.exp = mkexp_false(); }
  | ident { $$.exp = named_constant($1.sym); FAIL_IF(!$$.exp); }
  ;
set_literal:
    '{' expr_list_c '}' { $$.exp = set_literal($2.lst); FAIL_IF(!$$.exp); }
  | '{' '}' { $$.exp = set_literal(nullptr); FAIL_IF(!$$.exp); }
  | '{' error '}' { YYERROR; }
  ;
list_literal:
    '[' expr_list_c ']' { $$.exp = list_literal($2.lst); FAIL_IF(!$$.exp); }
  | '[' ']' { $$.exp = list_literal(nullptr); FAIL_IF(!$$.exp); }
  | '[' error ']' { YYERROR; }
  ;
init_list:
    '[' expr_list_c ']' { $$.lst = $2.lst; }
  | '[' error ']' { $$.lst = nullptr; }
  ;
index_tuples:
    index_tuple { $$.lst = gramcons($1.p, nullptr); }
  | index_tuples ',' index_tuple { $$.lst = gramcons($3.p, $1.lst); }
  ;
index_tuple:
    const_value { $$.p = index_tuple($1.exp, nullptr, nullptr); }
  | const_value DOTDOT const_value { $$.p = index_tuple($1.exp, $3.exp, nullptr); }
  | '[' const_list ']' { $$.p = index_tuple(nullptr, nullptr, $2.lst); }
  | error { $$.p = nullptr; }
  ;
const_list:
    const_value { $$.lst = gramcons($1.p, nullptr); }
  | const_list ',' const_value { $$.lst = gramcons($3.p, $1.lst); }
  ;

ref:
    ident { $$.p = mknameref($1.sym, nullptr, nullptr); FAIL_IF(!$$.p); }
  | ident field_path { $$.p = mknameref($1.sym, nullptr, $2.lst); FAIL_IF(!$$.p); }
  | ident_lp subscripts { $$.p = mknameref($1.sym, $2.lst, nullptr); FAIL_IF(!$$.p); }
  | ident_lp subscripts field_path { $$.p = mknameref($1.sym, $2.lst, $3.lst); FAIL_IF(!$$.p); }
  ;
ref_value:
    ref { $$.exp = gen_nameref($1.p, 0); FAIL_IF(!$$.exp); }
  ;
field_path:
    field_sel { $$.lst = gramcons($1.p, nullptr); }
  | field_path field_sel { $$.lst = gramcons($2.p, $1.lst); }
  ;
field_sel:
    '.' new_name { $$.p = mkaccessor($2.p, nullptr); FAIL_IF(!$$.p); }
  | '.' new_name subscripts { $$.p = mkaccessor($2.p, $3.lst); FAIL_IF(!$$.p); }
  ;
subscripts:
    subscript
  | subscripts subscript { $$.lst = gramconcat($2.lst, $1.lst); }
  ;
/* Marks the undeclared name just read before its subscript, as before the value of an
   assignment: a name the subscript declares (an aggregate's index) then takes an entry of
   its own, which the aggregate's scope releases, not the one the statement goes on with. */
new_marked: %empty { undef_mark($0.sym); } ;
subscript:
    '(' arg_list ')' { $$.lst = $2.lst; }
  | '(' error ')' { $$.lst = nullptr; }
  ;
arg_list:
    arg_expr { $$.lst = gramcons($1.p, nullptr); }
  | arg_list ',' arg_expr { $$.lst = gramcons($3.p, $1.lst); }
  ;
arg_expr:
    expr { $$.exp = subscript_arg($1.exp); FAIL_IF(!$$.exp); }
  ;
call_args:
    '(' expr_list_c ')' { $$.lst = $2.lst; }
  | '(' error ')' { $$.lst = nullptr; }
  ;
expr_list_c:
    expr_list
  | UNDERSCORE_C '(' STRCONST ',' expr_list ')' { $$.lst = message_args($3.s, $5.lst); }
  ;
expr_list:
    expr { $$.lst = expr_list_add(nullptr, $1.exp); FAIL_IF(!$$.lst); }
  | expr_list ',' expr { $$.lst = expr_list_add($1.lst, $3.exp); FAIL_IF(!$$.lst); }
  ;
ctor_args:
    ctor_arg_list ')'
  | error ')' { $$.lst = nullptr; }
  ;
ctor_arg_list:
    ctor_arg { $$.lst = gramcons($1.p, nullptr); }
  | ctor_arg_list ',' ctor_arg { $$.lst = gramcons($3.p, $1.lst); }
  ;
ctor_arg:
    expr { $$.p = constructor_arg(nullptr, $1.exp); FAIL_IF(!$$.p); }
  | field_path ASSIGN expr { $$.p = constructor_arg($1.lst, $3.exp); FAIL_IF(!$$.p); }
  ;

ctr_type_expr:
    ref_value var_type1 { $$.exp = var_ctr($2.i, $1.exp); FAIL_IF(!$$.exp); }
  | ref_value var_type2 add_expr { $$.exp = bounded_var_ctr($2.i, $1.exp, $3.exp); FAIL_IF(!$$.exp); }
  | add_expr sos_type { $$.exp = mkexp_unaryctr($2.i, $1.exp); FAIL_IF(!$$.exp); }
  ;
var_type1:
    IS_FREE { $$.i = 0xd0000; }
  | IS_CONTINUOUS { $$.i = 0x70000; }
  | IS_INTEGER { $$.i = 0x80000; }
  | IS_BINARY { $$.i = 0x90000; }
  ;
var_type2:
    IS_PARTINT { $$.i = 0xa0000; }
  | IS_SEMCONT { $$.i = 0xb0000; }
  | IS_SEMINT { $$.i = 0xc0000; }
  ;
sos_type:
    IS_SOS1 { $$.i = 0x50000; }
  | IS_SOS2 { $$.i = 0x60000; }
  ;
array_expr:
    ARRAY { array_expr_open(); } '(' iter_spec expr { LOOP_STATUS(array_expr($4.lst, $5.exp, &$$.exp)); }
  ;

%%
