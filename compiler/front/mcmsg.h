// Compiler diagnostics: the message table shared by front end and back end, and the
// printers. Callers name a message by its index in the table (the enum below), not by
// the number the user sees; several rows share a number. Fatal rows end the process.
#ifndef KAVRI_COMPILER_FRONT_MCMSG_H
#define KAVRI_COMPILER_FRONT_MCMSG_H

#include <cstdarg>
#include <cstdint>

#include "kvda_rt.h"

struct kvmcloc;

// Severities of the table.
constexpr uint32_t MCSEV_FATAL = 0;
constexpr uint32_t MCSEV_ERROR = 1;
constexpr uint32_t MCSEV_WARNING = 2;

// One row: format text (the untranslated message id of the compiler domain), the number
// shown to the user, the severity.
struct kvmcmsg {
  const char *text;
  uint32_t number;
  uint32_t severity;
};

// Rows by index (the index order is an interface). The name carries the printed number.
enum mcmsgindex {
  MCMSG_1_INTERNAL_ERROR = 0,                 /* E-1: Internal error in `%s' (%s) */
  MCMSG_1_INTERNAL_ERROR_WRONG_TYPE = 1,      /* E-1: Internal error in `%s' (wrong type) */
  MCMSG_2_GENERAL_ERROR = 2,                  /* E-2: General error in `%s' (%s) */
  MCMSG_2_GENERAL_ERROR_WRONG_TYPE = 3,       /* E-2: General error in `%s' (wrong type) */
  MCMSG_40_UNSUPPORTED_ENCODING_IGNORED = 4,  /* W-40: Unsupported encoding `%s' (ignored) */
  MCMSG_40_ENCODING_BINARY_STREAM_CANNOT = 5, /* W-40: The encoding of a binary stream cannot be changed (ignored) */
  MCMSG_80_NOT_BIM_FILE = 6,                  /* E-80: `%s' is not a BIM file */
  MCMSG_81_UNKNOWN_TYPE_FILE = 7,             /* E-81: Unknown type for file `%s' */
  MCMSG_82_WRONG_BIM_FORMAT_VERSION = 8,   /* E-82: Wrong BIM format version (current:%d/required:%d) for file `%s' */
  MCMSG_83_BIM_FILE_CANNOT_LOADED = 9,     /* E-83: BIM file `%s' cannot be loaded */
  MCMSG_84_FILE_MODEL_CANNOT_RENAMED = 10, /* E-84: File `%s': model cannot be renamed */
  MCMSG_85_TRAILING_DATA_END_FILE = 11,    /* W-85: Trailing data at end of file `%s' ignored */
  MCMSG_86_NO_MODULE_TYPE = 12,            /* E-86: No module for type %d */
  MCMSG_87_USER_TYPE_DATA_CORRUPTED = 13,  /* E-87: User type data corrupted */
  MCMSG_88_BIM_FILE_CORRUPTED = 14,        /* E-88: BIM file `%s' corrupted */
  MCMSG_89_BIM_FILE_REQUIRING_UNSUPPORTED = 15,  /* E-89: BIM file `%s' requiring an unsupported feature */
  MCMSG_90_SIGNATURE_ERROR = 16,                 /* E-90: Signature error (%s) */
  MCMSG_91_SIGNATURE_VERIFICATION_ERROR = 17,    /* E-91: Signature verification error (%s) */
  MCMSG_92_ENCRYPTION_ERROR = 18,                /* E-92: Encryption error (%s) */
  MCMSG_93_DECRYPTION_ERROR = 19,                /* E-93: Decryption error (%s) */
  MCMSG_320_PACKAGE_NOT_FOUND = 20,              /* E-320: Package `%s' not found */
  MCMSG_323_PACKAGE_IMPORTED_SEVERAL_TIMES = 21, /* E-323: Package `%s' imported several times */
  MCMSG_302_SYMBOL_CANNOT_DEFINED_REDEFINITION =
      22,                                    /* E-302: The symbol `%s' from `%s' cannot be defined (redefinition) */
  MCMSG_138_DEFINITION_RECORD_TYPE_NOT = 23, /* E-138: The definition of record type `%s' is not complete */
  MCMSG_139_RECURSIVE_DECLARATION_RECORD_TYPE = 24,    /* E-139: Recursive declaration of record type `%s' */
  MCMSG_1000_INCONSISTENT_RANGE = 25,                  /* E-1000: Inconsistent range */
  MCMSG_1008_WRONG_DIMENSION_REFERENCE = 26,           /* E-1008: Wrong dimension reference */
  MCMSG_361_VERSION_NUMBER_TRUNCATED = 27,             /* W-361: Version number truncated (%s) */
  MCMSG_100_TEXT = 28,                                 /* E-100: %s */
  MCMSG_101_INCOMPATIBLE_TYPES = 29,                   /* E-101: Incompatible types %s */
  MCMSG_102_INCOMPATIBLE_TYPES_PARAMETERS = 30,        /* E-102: Incompatible types for parameters of `%s' */
  MCMSG_103_INCORRECT_NUMBER_SUBSCRIPTS = 31,          /* E-103: Incorrect number of subscripts for `%s'(%d/%d) */
  MCMSG_104_INCORRECT_NUMBER_PARAMETERS = 32,          /* E-104: Incorrect number of parameters for `%s'(%d/%d) */
  MCMSG_105_TOO_MANY_FILE_INCLUDED = 33,               /* E-105: Too many file included (inclusion loop?) */
  MCMSG_106_DIVISION_ZERO_DETECTED = 34,               /* E-106: Division by zero detected */
  MCMSG_107_MATH_ERROR_DETECTED_ON = 35,               /* E-107: Math error detected on function `%s' */
  MCMSG_108_LOGICAL_EXPRESSION_EXPECTED_HERE = 36,     /* E-108: Logical expression expected here */
  MCMSG_109_TRYING_REDEFINE = 37,                      /* E-109: Trying to redefine `%s' */
  MCMSG_110_EXPRESSION_EXPECTED_OPERATOR = 38,         /* E-110: Expression expected for operator `%s' */
  MCMSG_111_LOGICAL_EXPRESSION_EXPECTED_OPERATOR = 39, /* E-111: Logical expression expected for operator `%s' */
  MCMSG_112_NUMERIC_EXPRESSION_EXPECTED_OPERATOR = 40, /* E-112: Numeric expression expected for operator `%s' */
  MCMSG_113_WRONG_TYPE_CONVERSION = 41,                /* E-113: Wrong type for conversion */
  MCMSG_114_UNKNOWN_TYPE_CONSTANT = 42,                /* E-114: Unknown type for constant `%s' */
  MCMSG_115_EXPRESSION_CANNOT_PASSED_REFERENCE = 43,   /* E-115: Expression cannot be passed by reference */
  MCMSG_116_NO_SET_DEFINED_INDEXED = 44,               /* E-116: No set defined for indexed reference */
  MCMSG_117_LINEAR_CONSTRAINT_REFERENCE_EXPECTED = 45, /* E-117: Linear Constraint reference expected here */
  MCMSG_118_WRONG_LOGICAL_OPERATOR = 46,               /* E-118: Wrong logical operator */
  MCMSG_119_NOT_PROCEDURE = 47,                        /* E-119: `%s' is not a procedure */
  MCMSG_120_NOT_FUNCTION = 48,                         /* E-120: `%s' is not a function */
  MCMSG_121_STATEMENT_NO_EFFECT_SKIPPED = 49,          /* W-121: Statement with no effect (skipped) */
  MCMSG_122_CONTROL_PARAMETER_UNKNOWN = 50,            /* E-122: Control parameter `%s' unknown */
  MCMSG_123_NOT_DEFINED = 51,                          /* E-123: `%s' is not defined */
  MCMSG_124_EXPRESSION_CANNOT_USED_STATEMENT = 52,     /* E-124: An expression cannot be used as a statement */
  MCMSG_125_SET_EXPRESSION_EXPECTED = 53,              /* E-125: Set expression expected */
  MCMSG_126_STRING_EXPRESSION_EXPECTED = 54,           /* E-126: String expression expected */
  MCMSG_127_FUNCTION_CANNOT_TYPE = 55,                 /* E-127: A function cannot be of type `%s' */
  MCMSG_128_TYPE_NO_FIELD_NAMED = 56,                  /* E-128: Type `%s' has no field named `%s' */
  MCMSG_129_TYPE_NOT_RECORD = 57,                      /* E-129: Type `%s' is not a record */
  MCMSG_130_TYPE_DEFINITION_CANNOT_LOCAL = 58,         /* E-130: A type definition cannot be local */
  MCMSG_131_ARRAY_NOT_INDEXED_RANGES = 59, /* W-131: Array `%s' is not indexed by ranges: assignment may be incorrect */
  MCMSG_132_SET_LIST_EXPRESSION_EXPECTED = 60,         /* E-132: Set or list expression expected */
  MCMSG_133_NOT_SET_TYPE = 61,                         /* E-133: `%s' is not a set type */
  MCMSG_135_UNION_TYPE_DOES_NOT = 62,                  /* E-135: Union type `%s' does not include `%s' */
  MCMSG_136_ARRAY_CANNOT_INDEXED_SET = 63,             /* E-136: An array cannot be indexed by a set of indexers */
  MCMSG_137_PROCEDURE_CANNOT_OVERLOADED_FUNCTION = 64, /* E-137: A procedure cannot be overloaded by a function */
  MCMSG_137_FUNCTION_CANNOT_OVERLOADED_PROCEDURE = 65, /* E-137: A function cannot be overloaded by a procedure */
  MCMSG_144_SYMBOL_IMPLICITLY_DECLARED = 66,           /* W-144: Symbol `%s' implicitly declared */
  MCMSG_145_SYMBOL_USED_BEFORE_INITIALIZATION = 67,    /* E-145: Symbol `%s' used before initialization */
  MCMSG_146_STRING_NOT_LINKED_ANY = 68,                /* E-146: The string `%s' is not linked to any set */
  MCMSG_147_TRYING_INTERRUPT_NON_EXISTING = 69,        /* E-147: Trying to interrupt a non existing loop */
  MCMSG_148_SUBROUTINE_DECLARED_BUT_NOT = 70,          /* E-148: Subroutine `%s' declared but not defined */
  MCMSG_148_DECLARED_NOT_DEFINED_NOT_USED =
      71, /* W-148: Subroutine `%s' declared but not defined and not used (ignored) */
  MCMSG_150_END_FILE_INSIDE_COMMENTARY = 72,       /* E-150: End of file inside a commentary */
  MCMSG_151_INCOMPATIBLE_TYPE_SUBSCRIPT = 73,      /* E-151: Incompatible type for subscript %d of `%s' */
  MCMSG_152_EMPTY_SET_LOOP_DETECTED = 74,          /* W-152: Empty set for a loop detected */
  MCMSG_153_TRYING_ASSIGN_INDEX = 75,              /* E-153: Trying to assign the index `%s' */
  MCMSG_154_UNEXPECTED_END_FILE = 76,              /* E-154: Unexpected end of file */
  MCMSG_155_EMPTY_CASE = 77,                       /* E-155: Empty `case' */
  MCMSG_156_NO_TYPE = 78,                          /* E-156: `%s' has no type */
  MCMSG_157_SCALAR_EXPRESSION_EXPECTED = 79,       /* E-157: Scalar expression expected */
  MCMSG_158_EXPRESSION_CANNOT_ASSIGNED_VALUE = 80, /* E-158: Expression cannot be assigned a value */
  MCMSG_159_COMPILER_OPTION_UNKNOWN = 81,          /* E-159: Compiler option `%s' unknown */
  MCMSG_160_DEFINITION_FUNCTIONS_PROCEDURES_CANNOT =
      82,                                           /* E-160: Definition of functions and procedures cannot be nested */
  MCMSG_161_EXPRESSIONS_NOT_ALLOWED_PROCEDURE = 83, /* E-161: Expressions not allowed as procedure/function parameter */
  MCMSG_162_NON_EMPTY_STRING_EXPECTED = 84,         /* E-162: Non empty string expected here */
  MCMSG_163_ARRAY_DECLARATIONS_FORM_LIST = 85,      /* E-163: Array declarations in the form of a list are not
                                                       allowed as procedure/function parameter */
  MCMSG_164_LOCAL_SYMBOL_CANNOT_MADE = 86,          /* W-164: A local symbol cannot be made public */
  MCMSG_165_DECLARATION_HIDES_PARAMETER = 87,       /* E-165: Declaration of `%s' hides a parameter */
  MCMSG_166_MISSING_END_STATEMENT = 88,             /* W-166: `;' missing at end of statement */
  MCMSG_167_NOT_TYPE_PROPERTY = 89,                 /* E-167: `%s' is not a type property */
  MCMSG_168_EXPECTED_HERE = 90,                     /* E-168: `%s' expected here */
  MCMSG_169_CANNOT_USED_INDEX_NAME =
      91, /* E-169: `%s' cannot be used as an index name (the identifier is already in use or declared) */
  MCMSG_170_EXPECTS_SCALAR_HERE_USE = 92,              /* E-170: `=' expects a scalar here (use `in' for a set) */
  MCMSG_171_RANGE_NOT_INTEGER_EXPRESSION = 93,         /* E-171: %s of a range is not an integer expression */
  MCMSG_172_ONLY_REFERENCE_PUBLIC_SET = 94,            /* E-172: Only a reference to a public set is allowed here */
  MCMSG_173_STATEMENT_ALLOWED_PACKAGES_ONLY = 95,      /* E-173: Statement allowed in packages only */
  MCMSG_174_FIELD_MUST_PUBLIC_TYPE = 96,               /* E-174: Field '%s' must be of a public type */
  MCMSG_175_INDEX_SETS_ARRAY_TYPES = 97,               /* E-175: Index sets of array types must be named */
  MCMSG_176_ONLY_PUBLIC_TYPE_ALLOWED = 98,             /* E-176: Only a public type is allowed here */
  MCMSG_177_INCORRECT_NUMBER_INITIALIZERS = 99,        /* E-177: Incorrect number of initializers (%d/%d) */
  MCMSG_178_LABEL_NOT_FOUND = 100,                     /* E-178: Label '%s' not found */
  MCMSG_179_LABEL_ALREADY_USE = 101,                   /* E-179: Label '%s' already in use */
  MCMSG_202_INTEGER_CONSTANT_EXPECTED = 102,           /* E-202: Integer constant expected */
  MCMSG_207_PROBLEM_REFERENCE_TYPE_EXPECTED = 103,     /* E-207: Problem reference/type expected here */
  MCMSG_208_ONLY_ONE_COUNTER = 104,                    /* E-208: There can be only one counter */
  MCMSG_209_MISSING_LOOP_INDICES = 105,                /* E-209: Missing loop indices */
  MCMSG_210_STRING_STARTING_LINE_UNFINISHED = 106,     /* E-210: String starting at line %d is unfinished */
  MCMSG_211_INVALID_ANNOTATION_SYNTAX_IGNORED = 107,   /* W-211: Invalid annotation syntax (ignored) */
  MCMSG_212_ANNOTATIONS_INVALID_PATH = 108,            /* W-212: Annotations: invalid path `%s' */
  MCMSG_213_ANNOTATIONS_NAME_NOT_FOUND = 109,          /* W-213: Annotations: name `%s' not found */
  MCMSG_214_ANNOTATIONS_TRYING_REDEFINE_IGNORED = 110, /* W-214: Annotations: trying to redefine `%s' (ignored) */
  MCMSG_215_ANNOTATIONS_INVALID_DEFINITION_STRING =
      111, /* W-215: Annotations: invalid definition string for `%s' (%s) */
  MCMSG_215_ANNOTATIONS_UNKNOWN_KEYWORD =
      112, /* W-215: Annotations: invalid definition string for `%s' (unknown keyword `%s') */
  MCMSG_217_ANNOTATIONS_WRONG_VALUE_EXPECTING = 113, /* W-217: Annotations: wrong value `%s' for `%s' (expecting: %s) */
  MCMSG_218_ANNOTATIONS_MISSING_CHAPTER = 114,       /* W-218: Annotations: missing chapter for `%s' */
  MCMSG_219_OPERATION_ALLOWED_ONLY_SUBROUTINE = 115, /* E-219: Operation allowed only from a subroutine */
  MCMSG_220_FAILED_CREATE_DATA_BLOCK = 116, /* E-220: Failed to create data block (file `%s' cannot be loaded) */
  MCMSG_221_TYPE_CANNOT_CONSTANT = 117,     /* E-221: Type `%s' cannot be a constant */
  MCMSG_222_INVALID_VARIABLE_ARGUMENTS_DEFINITION = 118, /* E-222: Invalid variable arguments definition */
  MCMSG_223_REFERENCE_ARRAY_EXPECTED_HERE = 119,         /* E-223: A reference to an array is expected here */
  MCMSG_224_REFERENCE_CANNOT_GENERATED_CONSTANT =
      120, /* E-224: A reference cannot be generated from a constant or local variable of a basic type */
  MCMSG_225_REFERENCE_CANNOT_GENERATED_REFERENCE = 121, /* E-225: A reference cannot be generated from a reference */
  MCMSG_226_SYMBOL_NEVER_USED = 122,                    /* W-226: Symbol `%s' is never used%s */
  MCMSG_226_SUBROUTINE_NEVER_USED = 123,                /* W-226: Subroutine `%s' is never used */
  MCMSG_227_SUBROUTINE_REMAINS_PUBLIC =
      124, /* W-227: Subroutine `%s' was previously declared public%s (it remains public) */
  MCMSG_227_SUBROUTINE_REMAINS_PRIVATE =
      125, /* W-227: Subroutine `%s' was previously declared private%s (it remains private) */
  MCMSG_228_ANNOTATIONS_INVALID_VERSION_SPECIFICATION =
      126,                                          /* E-228: Annotations: invalid version specification for `%s' */
  MCMSG_239_ANNOTATION_ALLOWED_PACKAGES_ONLY = 127, /* W-239: Annotation `%s' allowed in packages only (ignored) */
  MCMSG_240_ANNOTATION_ALLOWED_SUBROUTINES_ONLY =
      128,                                         /* W-240: Annotation `%s' allowed for subroutines only (ignored) */
  MCMSG_241_USING_DEPRECATED_SUBROUTINE = 129,     /* W-241: Using deprecated subroutine `%s' */
  MCMSG_242_DUPLICATE_VALUES_CASE_SELECTION = 130, /* E-242: Duplicate values in case selection */
  MCMSG_303_WRONG_TYPE_SYMBOL = 131,               /* E-303: Wrong type for symbol `%s' from `%s' */
  MCMSG_305_POSSIBLE_VERSION_CONFLICT_ON = 132,    /* W-305: Possible version conflict on module `%s' */
  MCMSG_306_UNKNOWN_OPERATOR_CODE_MODULE = 133,    /* W-306: Unknown operator `%s' (code %d) in module `%s' */
  MCMSG_307_OPERATOR_CODE_MODULE_REJECTED = 134,   /* E-307: Operator `%s' (code %d) from module `%s' rejected */
  MCMSG_308_PARAMETER_STRING_NATIVE_ROUTINE = 135, /* E-308: Parameter string of a native routine corrupted */
  MCMSG_309_PROBLEM_TYPE_UNKNOWN_EXTENSION = 136,  /* W-309: Problem type `%s' unknown: extension `%s' ignored */
  MCMSG_310_IMPLICIT_CONVERSION_CODE_MODULE =
      137,                                  /* E-310: Implicit conversion `%s' (code %d) from module `%s' ignored */
  MCMSG_311_TYPE_REQUIRED_MODULE_NOT = 138, /* E-311: Type `%s' required by module `%s' not found */
  MCMSG_312_FAILED_PUBLISH_MODULE = 139,    /* E-312: Failed to publish module `%s' */
  MCMSG_321_NOT_PACKAGE = 140,              /* E-321: `%s' is not a package */
  MCMSG_325_PACKAGE_CANNOT_IMPORTED_AFTER =
      141,                                      /* E-325: Package `%s' cannot be imported after loading it via `uses' */
  MCMSG_326_INVALID_DEFINITION_SYMBOL = 142,    /* E-326: Invalid definition for symbol `%s' from `%s' */
  MCMSG_180_IDENTIFIER_NOT_VALID = 143,         /* E-180: Identifier '%s' is not valid */
  MCMSG_181_NOT_NAMESPACE = 144,                /* E-181: '%s' is not a namespace */
  MCMSG_182_QUALIFIED_NAME_ONLY_IDENTIFY = 145, /* E-182: A qualified name can only identify a global symbol */
  MCMSG_183_NAMESPACE_CANNOT_ACCESSED_BECAUSE =
      146, /* E-183: Namespace '%s' cannot be accessed because of its group definition */
  MCMSG_184_TRYING_ADD_SEVERAL_TIMES = 147,   /* E-184: Trying to add several times namespace '%s' to the search list */
  MCMSG_185_PRIVATE_SYMBOL_CANNOT_USED = 148, /* E-185: Private symbol '%s' cannot be used */
  MCMSG_186_TRYING_REDEFINE_GROUP = 149,      /* E-186: Trying to redefine group for '%s' (from '%s' to '%s') */
  MCMSG_187_NO_VALID_SYMBOL_FOUND =
      150, /* E-187: No valid symbol found in namespace `%s' for an initializations block */
  MCMSG_188_FOLLOWING_SYMBOLS_IMPLICITLY_INCLUDED =
      151, /* W-188: The following %d symbols are implicitly included in an initializations block */
  MCMSG_188_FOLLOWING_SYMBOL_IMPLICITLY_INCLUDED =
      152, /* W-188: The following symbol is implicitly included in an initializations block */
  MCMSG_190_VARIABLE_TYPE_CANNOT_SHARED = 153, /* E-190: A variable of type `%s' cannot be shared */
  MCMSG_191_LOCAL_SYMBOL_CANNOT_SHARED = 154,  /* E-191: A local symbol cannot be shared */
  MCMSG_192_INDICES_SHARED_ARRAY_MUST = 155,   /* E-192: Indices of a shared array must be constant or shared */
  MCMSG_193_SHARED_HASHMAP_ARRAY_CANNOT = 156, /* E-193: A shared hashmap array cannot have more than 2 dimensions */
  MCMSG_TABLE_SIZE = 157
};

extern const kvmcmsg mcmsgtable[MCMSG_TABLE_SIZE];

// Prints row `index` as "Kavri: E-%d%s: %s.\n" (W- for warnings) with the location text
// (null: none) through the compilation's context; returns the row's severity. A warning
// raises nbwarnings; a fatal row calls the exit hook, prints "Fatal error. Exiting.\n"
// and throws mcfatal.
int dispcompmsg(const char *location, int index, ...);
// Thrown by a fatal row once it is printed: it ends the compilation, whose driver returns
// a failure, never the host's process (a host or a model compiling sub-models goes on).
struct mcfatal {
  int number;
};
int vdispcompmsg(const char *location, int index, va_list args);
// The same at the current source position (none for "!bim:" code or without a source).
void comperror(int index, ...);
// The same without a location.
void compinterr(int index, ...);
// The same at a recorded location (" at line %d of `%s'"; none for null or "!bim:").
void fmtloc(const kvmcloc *loc, int index, ...);
// The same with the symbol's description as the single placeholder.
void comperrsym(const kvmcloc *loc, int index, kvhte *sym);

// The fatal internal error of the compiler: message index 0 with the operation and the
// reason. Never returns (throws mcfatal).
[[noreturn]] void mcinterr(const char *where, const char *why);

// Location text of a source position as comperror shows it (" at (%d,%d) of `%s'", or
// " at line %d of `%s'" with line - 1 at column 0) into buf; empty for "!bim:" files.
void fmtsrcloc(char *buf, int size, int line, int column, const char *file);

// Translation of a compiler text in the compiler's message domain.
const char *mctr(const char *text);

#endif
