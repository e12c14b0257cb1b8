#pragma once
// The local test chain and fault proxies for the network tests, run as child
// processes from the repository root. Failures here throw: they are set-up
// problems, and GoogleTest reports the text.
#include <sys/types.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::test {

// A blocking HTTP/1.1 exchange with a plain-http loopback server (one
// connection per call). Independent of the transport under test on purpose.
struct HttpReply {
  int status = 0;
  std::string body;
};
HttpReply http_call(std::string_view base_url, std::string_view method, std::string_view path,
                    std::string_view body = {});

// A JSON-RPC call through http_call; an error answer throws.
boost::json::value rpc_call(std::string_view url, std::string_view method, boost::json::array params = {});

// A child process whose standard output is watched for "KEY=value" lines.
class ChildProcess {
 public:
  // Starts `args` (args[0] looked up on PATH) in `directory` and waits up to
  // `timeout` for a line starting with `ready_key` + "=".
  ChildProcess(std::vector<std::string> args, const std::string& directory, const std::string& ready_key,
               std::chrono::seconds timeout);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The value of the first "KEY=value" line, if printed.
  std::optional<std::string> value(const std::string& key) const;
  void stop();

 private:
  std::string output() const;
  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
};

struct Devnet {
  std::string url;
  // The devnet's record (tokens, pools, swaps); absent for an external devnet
  // given without QUORVANE_TEST_DEVNET_RECORD.
  std::optional<boost::json::object> record;
};

// The chain id 1 devnet, started on first use and stopped at exit; or the one
// named by QUORVANE_TEST_DEVNET_URL (and QUORVANE_TEST_DEVNET_RECORD).
const Devnet& devnet();

// python -m tests.devnet.fault_proxy in front of `upstream`.
class FaultProxy {
 public:
  explicit FaultProxy(std::string upstream, bool tls = false);
  ~FaultProxy();

  const std::string& url() const { return url_; }
  // The self-signed certificate of a TLS proxy (PEM file).
  const std::string& cert_file() const { return cert_; }

  // POST /__proxy/rules with {"method": ..., <actions>}.
  void rule(boost::json::object spec);
  void set_default(boost::json::object actions);
  void clear();
  void reset_counters();
  boost::json::object counters();
  // Calls of `method` seen since the last reset; eth_call calls to `to` (any case).
  std::uint64_t method_count(const std::string& method);
  std::uint64_t eth_call_count(const std::string& to);

  // Stops the proxy (closing every connection to it) and starts a new one on
  // the same port.
  void restart();

 private:
  void start(std::optional<std::string> port);
  std::string upstream_;
  bool tls_;
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
  std::string cert_;
};

}  // namespace quorvane::test
