/*
 * Writes standard-error lines for the stream tasks and formats their quoted protocol list.
 */
#include "stream_text.hpp"

#include <cstdio>

namespace quorvane::stream {

void print_stderr(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string protocol_list(const std::vector<std::string>& protocols) {
  std::string out = "[";
  // Each name is quoted, with comma and space between names; an empty list gives [].
  for (std::size_t i = 0; i < protocols.size(); ++i) out += (i > 0 ? ", \"" : "\"") + protocols[i] + "\"";
  return out + "]";
}

}  // namespace quorvane::stream
