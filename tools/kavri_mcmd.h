// The instance's `mcmd` module: answers a parent's property queries on the instance's
// models as one line, served as a stream through kvjobs (see kavri_mcmd.cpp), and keeps
// the native interface it is given, whose loader is the only one that copies a model.
#ifndef KAVRI_MCMD_H
#define KAVRI_MCMD_H

#include <string>

struct kvmodel;

// Registers the module with the runtime: false when it refused.
bool registerMcmd();
// True for exactly the names the module answers: "mcmd:eval-t@N .:getmodprop(P)" and
// "mcmd:eval-t@N .:getmodpropn(P)".
bool isMcmdQuery(const std::string &name);
// A copy of the loaded model of that number (decimal text), as a running model's load of
// "!CLONE!" makes it; null when there is no such model or it cannot be copied.
kvmodel *cloneModel(const std::string &number);

#endif
