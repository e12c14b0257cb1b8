#pragma once
// The private functions behind quorvane.bulk: start a bulk run, read its counters.
#include <Python.h>

namespace quorvane::py {

extern PyMethodDef kBulkStreamDef;
extern PyMethodDef kBulkStatsDef;
extern PyMethodDef kBulkHeadersDef;
extern PyMethodDef kBulkEmptyBatchDef;
extern PyMethodDef kBulkChainDef;
extern PyMethodDef kMaskUrlDef;
extern PyMethodDef kCanonicalFactoriesDef;

}  // namespace quorvane::py
