/*
 * Sends JSON-RPC requests over one transport. request takes a fresh id, encodes the call, awaits
 * the transport's post and parses the answer against that id. request_text encodes with an id the
 * caller took from next_id() and returns the raw text for the caller to read.
 */
#include "json_rpc_client.hpp"

#include "json_rpc_message.hpp"

namespace quorvane::rpc {

asio::awaitable<Result<std::string>> JsonRpcClient::request_text(std::string_view method,
                                                                 boost::json::array params, std::uint64_t id) {
  // Encode before the first suspension: `method` points into the caller's memory.
  std::string body = encode_request(id, method, params);
  co_return co_await transport_->post(std::move(body));
}

asio::awaitable<Result<boost::json::value>> JsonRpcClient::request(std::string_view method,
                                                                   boost::json::array params) {
  // The id is taken before encoding so that parse_response can refuse an answer that carries some
  // other request's id.
  const std::uint64_t id = next_id();
  std::string body = encode_request(id, method, params);
  auto answer = co_await transport_->post(std::move(body));
  if (!answer.ok()) co_return std::move(answer).error();
  co_return parse_response(answer.value(), id);
}

}  // namespace quorvane::rpc
