#pragma once
// QuorvaneArrowStream and QuorvaneSwapStream: the Python ends of a stream's queue.
#include <optional>

#include "py_ref.hpp"
#include "service/quorvane_service.hpp"
#include "stream/event_pipeline.hpp"
#include "stream/stream_item.hpp"

namespace quorvane::py {

bool add_arrow_stream_type(PyObject* module);
bool add_swap_stream_type(PyObject* module);

// A new QuorvaneArrowStream over the queue; pipeline and service, when given, are
// the sources of its statistics.
PyObject* make_arrow_stream(stream::StreamQueuePtr queue, std::optional<stream::EventPipeline> pipeline,
                            std::optional<service::QuorvaneService> service);
// A QuorvaneSwapStream taking over an arrow stream's parts (the arrow stream is left
// without them and should be dropped).
PyObject* make_swap_stream(PyObject* arrow_stream);

}  // namespace quorvane::py
