// The instance's `mcmd` module: answers a parent's property queries on the instance's
// models as one line, served as a stream through kvjobs (see kavri_mcmd.cpp).
#ifndef KAVRI_MCMD_H
#define KAVRI_MCMD_H

#include <string>

// Registers the module with the runtime: false when it refused.
bool registerMcmd();
// True for exactly the names the module answers: "mcmd:eval-t@N .:getmodprop(P)" and
// "mcmd:eval-t@N .:getmodpropn(P)".
bool isMcmdQuery(const std::string &name);

#endif
