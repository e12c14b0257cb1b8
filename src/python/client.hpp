#pragma once
#include <memory>
#include <string>
#include <vector>

#include "py_ref.hpp"
#include "service/quorvane_service.hpp"

namespace quorvane::py {

// Creates the Client type (once) and adds it to the module.
bool add_client_type(PyObject* module);
// A new Client holding the URL list and a connected service (used by the builder).
PyObject* make_client(std::vector<std::string> rpc_urls, std::shared_ptr<service::QuorvaneService> service);

// Runs QuorvaneService::create on the runtime and waits for it on this thread,
// keeping the interpreter lock. Returns null with the Python error set on failure.
std::shared_ptr<service::QuorvaneService> connect_service_blocking(QuorvaneConfig config);

}  // namespace quorvane::py
