#pragma once
#include "py_ref.hpp"
#include "stream/batch_stream.hpp"
#include "stream/individual_stream.hpp"

namespace quorvane::py {

// Starts a batch stream (blocking while its service connects and warms up) and
// returns its QuorvaneArrowStream; ValueError or RuntimeError on a failed start.
PyObject* start_batch_stream(stream::BatchStreamRequest request);
// Starts an individual stream; returns its QuorvaneArrowStream at once.
PyObject* start_individual_stream(stream::IndividualStreamRequest request);

// "protocols must be a string or list of strings" unless a str or a sequence of str.
bool normalise_protocols(PyObject* obj, std::vector<std::string>& out);

// The module functions stream_dex_swaps and stream_individual_swaps.
extern PyMethodDef kStreamDexSwapsDef;
extern PyMethodDef kStreamIndividualSwapsDef;

}  // namespace quorvane::py
