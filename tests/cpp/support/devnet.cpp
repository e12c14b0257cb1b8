/*
 * Test support for reaching a local devnet and fault proxy over plain HTTP, and for running their
 * Python helpers as child processes. http_call is a minimal blocking HTTP/1.1 client for loopback
 * ports, and rpc_call wraps it as JSON-RPC. ChildProcess forks and execs a command with stdout and
 * stderr sent to temporary files, and polls stdout for a "KEY=value" line as the sign that the
 * child is ready. devnet() starts one devnet per test process, or uses one named by environment
 * variables, and FaultProxy drives its proxy through the /__proxy endpoints.
 */
#include "support/devnet.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef QUORVANE_SOURCE_DIR
#error "QUORVANE_SOURCE_DIR must name the repository root"
#endif

namespace json = boost::json;

namespace quorvane::test {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkstemp creates the file and it is closed at once, so the path exists for later opens; the
// caller is the one who unlinks it.
std::string temp_path(const std::string& stem) {
  std::string pattern = "/tmp/quorvane-" + stem + "-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed: " + std::string(std::strerror(errno)));
  ::close(fd);
  return pattern;
}

// "http://127.0.0.1:PORT[/...]" → port. Only loopback addresses are ever used.
std::uint16_t loopback_port(std::string_view url) {
  constexpr std::string_view kPrefixes[] = {"http://127.0.0.1:", "http://localhost:"};
  for (auto prefix : kPrefixes) {
    if (url.starts_with(prefix)) {
      const auto rest = url.substr(prefix.size());
      return static_cast<std::uint16_t>(std::stoul(std::string(rest.substr(0, rest.find('/')))));
    }
  }
  throw std::runtime_error("not a plain-http loopback URL: " + std::string(url));
}

// Each chunk is a hex size line, CRLF, the data, then CRLF. Example: "5\r\nhello\r\n0\r\n\r\n"
// gives "hello". A zero size ends the body and any trailers are ignored.
std::string dechunk(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    const auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) break;
    const auto size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    // The min keeps remove_prefix inside the view when the last chunk is cut short.
    body.remove_prefix(std::min(body.size(), eol + 2 + size + 2));
  }
  return out;
}

}  // namespace

HttpReply http_call(std::string_view base_url, std::string_view method, std::string_view path,
                    std::string_view body) {
  const auto port = loopback_port(base_url);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Closer closes the socket on every exit, including each throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The 30-second timeouts make a stalled send or recv fail with an error instead of hanging the
  // test.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect to " + std::string(base_url) + " failed: " + std::strerror(errno));
  }
  // Connection: close makes the server end the reply by closing, so reading until recv returns 0
  // collects it all without using Content-Length.
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nConnection: close\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed: " + std::string(std::strerror(errno)));
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) throw std::runtime_error("recv failed: " + std::string(std::strerror(errno)));
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  const auto head_end = raw.find("\r\n\r\n");
  // Twelve bytes covers a status line prefix such as "HTTP/1.1 200", which the status parse below
  // reads from.
  if (raw.size() < 12 || head_end == std::string::npos) throw std::runtime_error("bad HTTP reply: " + raw);
  HttpReply reply;
  // The status code is the three characters after "HTTP/1.1 ".
  reply.status = std::stoi(raw.substr(9, 3));
  std::string head = raw.substr(0, head_end);
  // Only the head is lowercased, so header names match in any case while the body stays untouched.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  reply.body = raw.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) reply.body = dechunk(reply.body);
  return reply;
}

json::value rpc_call(std::string_view url, std::string_view method, json::array params) {
  // Every request uses id 1; one call goes per connection, so replies cannot be confused.
  const json::object request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
  const auto reply = http_call(url, "POST", "/", json::serialize(request));
  const auto answer = json::parse(reply.body);
  // A present, non-null "error" member becomes an exception; otherwise at() throws if "result" is
  // absent.
  if (const auto* error = answer.as_object().if_contains("error"); error && !error->is_null()) {
    throw std::runtime_error(std::string(method) + " failed: " + json::serialize(*error));
  }
  return answer.at("result");
}

// ------------------------------------------------------------------ processes

ChildProcess::ChildProcess(std::vector<std::string> args, const std::string& directory,
                           const std::string& ready_key, std::chrono::seconds timeout)
    : out_path_(temp_path("out")), err_path_(temp_path("err")) {
  // The argv pointers point into args, which stays alive through execvp.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The parent's pid is taken before fork so the child can tell whether the parent died before the
  // death signal was set up.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec. The child dies with
    // the test process, even when that one is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent already exited before prctl ran, no death signal would ever come, so the child
    // quits here.
    if (::getppid() != parent) ::_exit(127);
    // Both files already exist from mkstemp, so they are opened without O_CREAT.
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_TRUNC);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_TRUNC);
    if (out < 0 || err < 0 || ::chdir(directory.c_str()) != 0) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls the child's stdout every 20 ms until the ready key appears, the child exits, or the
  // deadline passes.
  while (!value(ready_key)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has already been reaped, so pid_ is cleared to keep stop() from signalling a pid
      // that may have been reused.
      pid_ = -1;
      throw std::runtime_error(args[0] + " " + args[2] + " exited before printing " + ready_key + ": " +
                               read_file(err_path_));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // On timeout the child is stopped before the error is thrown.
      stop();
      throw std::runtime_error(args[2] + " did not print " + ready_key + " in time: " + read_file(err_path_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ChildProcess::~ChildProcess() {
  stop();
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

std::string ChildProcess::output() const { return read_file(out_path_); }

// Rereads the whole output on each call and returns the text after "key=" on the first matching
// line.
std::optional<std::string> ChildProcess::value(const std::string& key) const {
  std::istringstream lines(output());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

void ChildProcess::stop() {
  // Returns early when there is no running child, so repeated calls and the destructor after a
  // stop do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM gets up to ten seconds; after that SIGKILL and a blocking wait make sure the child is
  // reaped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

// ------------------------------------------------------------------ devnet

namespace {

// The destructor stops the devnet before unlinking its record file.
struct DevnetHolder {
  std::unique_ptr<ChildProcess> process;
  std::string record_path;
  Devnet devnet;
  ~DevnetHolder() {
    process.reset();
    if (!record_path.empty()) ::unlink(record_path.c_str());
  }
};

}  // namespace

const Devnet& devnet() {
  static std::once_flag once;
  static DevnetHolder holder;
  // call_once makes concurrent first callers share a single setup.
  std::call_once(once, [] {
    // A non-empty QUORVANE_TEST_DEVNET_URL selects an already running devnet, and the record file
    // is read only when its variable is also set.
    if (const char* url = std::getenv("QUORVANE_TEST_DEVNET_URL"); url && *url) {
      holder.devnet.url = url;
      if (const char* record = std::getenv("QUORVANE_TEST_DEVNET_RECORD"); record && *record) {
        holder.devnet.record = json::parse(read_file(record)).as_object();
      }
      return;
    }
    holder.record_path = temp_path("record");
    holder.process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"python3", "-m", "tests.devnet.devnet", "--chain-id", "1", "--record-file",
                                 holder.record_path},
        QUORVANE_SOURCE_DIR, "DEVNET_URL", std::chrono::seconds(120));
    // The dereference holds because ChildProcess returns from its constructor only after
    // DEVNET_URL has been printed.
    holder.devnet.url = *holder.process->value("DEVNET_URL");
    // The record file is read only after the ready line appears.
    holder.devnet.record = json::parse(read_file(holder.record_path)).as_object();
  });
  return holder.devnet;
}

// ------------------------------------------------------------------ fault proxy

FaultProxy::FaultProxy(std::string upstream, bool tls) : upstream_(std::move(upstream)), tls_(tls) {
  // With no port given, the proxy is started without --port.
  start(std::nullopt);
}

FaultProxy::~FaultProxy() = default;

void FaultProxy::start(std::optional<std::string> port) {
  std::vector<std::string> args{"python3", "-m", "tests.devnet.fault_proxy", "--upstream", upstream_};
  if (tls_) args.push_back("--tls");
  if (port) {
    args.push_back("--port");
    args.push_back(*port);
  }
  process_ = std::make_unique<ChildProcess>(std::move(args), QUORVANE_SOURCE_DIR, "PROXY_URL",
                                            std::chrono::seconds(60));
  url_ = *process_->value("PROXY_URL");
  // PROXY_CERT is optional; when the proxy prints none, cert_ is empty.
  cert_ = process_->value("PROXY_CERT").value_or("");
}

void FaultProxy::restart() {
  // The old port is reused, so url_ and any client built on it still point at the restarted proxy.
  const auto port = url_.substr(url_.rfind(':') + 1);
  process_->stop();
  start(port);
}

namespace {
void expect_ok(const HttpReply& reply, std::string_view what) {
  // Any status other than 200 throws, with the proxy's reply body as the message.
  if (reply.status != 200) throw std::runtime_error(std::string(what) + " failed: " + reply.body);
}
}  // namespace

void FaultProxy::rule(json::object spec) {
  expect_ok(http_call(url_, "POST", "/__proxy/rules", json::serialize(spec)), "setting a proxy rule");
}
void FaultProxy::set_default(json::object actions) {
  expect_ok(http_call(url_, "POST", "/__proxy/default", json::serialize(actions)), "setting the proxy default");
}
void FaultProxy::clear() { expect_ok(http_call(url_, "POST", "/__proxy/clear"), "clearing proxy rules"); }
void FaultProxy::reset_counters() { expect_ok(http_call(url_, "POST", "/__proxy/reset"), "resetting proxy counters"); }

json::object FaultProxy::counters() {
  const auto reply = http_call(url_, "GET", "/__proxy/counters");
  expect_ok(reply, "reading proxy counters");
  return json::parse(reply.body).as_object();
}

std::uint64_t FaultProxy::method_count(const std::string& method) {
  const auto c = counters();
  const auto* n = c.at("methods").as_object().if_contains(method);
  // A method the proxy has not seen counts as 0.
  return n ? n->to_number<std::uint64_t>() : 0;
}

std::uint64_t FaultProxy::eth_call_count(const std::string& to) {
  std::string lower = to;
  // The lookup uses the lowercased address, so callers may pass it in any case.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto c = counters();
  const auto* n = c.at("eth_call_to").as_object().if_contains(lower);
  return n ? n->to_number<std::uint64_t>() : 0;
}

}  // namespace quorvane::test
