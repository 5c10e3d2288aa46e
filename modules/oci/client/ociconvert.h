// Values between the caller's buffers and the database: a bound element read into a
// value, a column value written into a defined element.
#ifndef KVOCI_OCICONVERT_H
#define KVOCI_OCICONVERT_H

#include "ocihandles.h"

namespace kvoci_client {

// Error numbers of the conversions.
constexpr int kErrNullFetched = 1405;
constexpr int kErrTruncated = 1406;
constexpr int kErrOverflow = 1455;
constexpr int kErrInvalidNumber = 1722;
constexpr int kErrBadType = 3115;

// Element k of a bind as a value; false (with the failure) for a type it cannot read.
bool read_bound(const Bind &b, size_t k, Value *out, Failure *f);
// Writes v into element k of a define: OCI_SUCCESS, OCI_SUCCESS_WITH_INFO (text cut to
// fit) or OCI_ERROR, the last two with the failure.
sword write_defined(const Define &d, size_t k, const Value &v, Failure *f);

}  // namespace kvoci_client

#endif
