// The code generator's entry as the compile driver calls it: the trees of the parsed
// source become code in the program model. 0 success, nonzero after its messages.
#ifndef KAVRI_COMPILER_BACK_CODEGEN_ENTRY_H
#define KAVRI_COMPILER_BACK_CODEGEN_ENTRY_H

int comp_model();

#endif
