#pragma once
// Python → C++ argument conversion. Every failure raises the conversion's
// TypeError or OverflowError with the parameter's name in front, and returns false.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "py_ref.hpp"

namespace quorvane::py {

bool to_u64(PyObject* obj, const char* name, std::uint64_t& out);
bool to_bool(PyObject* obj, const char* name, bool& out);
bool to_string(PyObject* obj, const char* name, std::string& out);
bool to_f64(PyObject* obj, const char* name, double& out);
// A sequence of str; a plain str is refused ("Can't extract `str` to `Vec`").
bool to_string_list(PyObject* obj, const char* name, std::vector<std::string>& out);
// None gives nothing; otherwise as above.
bool to_optional_u64(PyObject* obj, const char* name, std::optional<std::uint64_t>& out);
bool to_optional_bool(PyObject* obj, const char* name, std::optional<bool>& out);
bool to_optional_string(PyObject* obj, const char* name, std::optional<std::string>& out);
bool to_optional_string_list(PyObject* obj, const char* name, std::optional<std::vector<std::string>>& out);

// A sequence of str (not a plain str), or nothing; never raises.
std::optional<std::vector<std::string>> try_string_list(PyObject* obj);

PyObject* new_str(const std::string& text);

// Network overrides from a dict, field by field; anything malformed is left empty.
NetworkOverrides network_overrides_from(PyObject* dict);

// Parses positional and keyword arguments into `out` (borrowed references, null for
// absent). `required` leading names must be present. Raises TypeError like CPython.
bool parse_arguments(const char* function, PyObject* args, PyObject* kwargs, const char* const* names,
                     std::size_t count, std::size_t required, PyObject** out);

}  // namespace quorvane::py
