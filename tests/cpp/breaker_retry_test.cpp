/*
 * Tests the circuit breaker's state changes under a hand-driven clock, the classification of
 * errors as permanent or transient from text and from known causes, the retry loop that repeats
 * transient failures with doubling pauses, and the duration text used in its log lines.
 * ManualClock gives the breaker a function that reads a time point the test moves in fixed steps,
 * so no test sleeps. Attempts counts calls and fails a set number of times before returning 42.
 * The retry tests use it to check both the number of attempts and the captured log lines.
 */
#include <gtest/gtest.h>

#include "fake_provider.hpp"
#include "logging.hpp"
#include "endpoints/circuit_breaker.hpp"
#include "rpc/json_rpc_message.hpp"
#include "endpoints/rpc_retry_service.hpp"

using namespace quorvane;
using namespace quorvane::rpc;
using namespace std::chrono_literals;

namespace {

// The returned lambda captures this, so the ManualClock must outlive the breaker that calls it;
// each change to now is seen at the breaker's next reading.
struct ManualClock {
  CircuitBreaker::TimePoint now{};
  CircuitBreaker::Clock fn() {
    return [this] { return now; };
  }
};

TEST(CircuitBreaker, Transitions) {
  // Each step: an event, then the expected state. 'S' success, 'F' failure,
  // 'C' check (request attempt), 'W' wait past the recovery time, 'w' wait short of it.
  struct Case {
    std::string name;
    std::uint64_t failure_threshold, success_threshold;
    std::string events;
    std::string states;  // after each event: c(losed) o(pen) h(alf-open)
    std::string allowed; // for 'C' events: y/n, in order
  };
  // Trace of "open refuses until recovery": a failure opens at 0s, the check at 0s is refused, 'w'
  // moves to 29s and is refused, 'W' moves to 59s and the check is allowed and moves to half-open.
  // A threshold of 0 opens on the first failure, just as 1 does. In the last case a success
  // reported while open neither closes the breaker nor keeps it closed.
  const Case cases[] = {
      {"four failures then a success stay closed", 5, 3, "FFFFS", "ccccc", ""},
      {"five failures open", 5, 3, "FFFFF", "cccco", ""},
      {"threshold 1 opens at once", 1, 3, "F", "o", ""},
      {"threshold 0 opens at once", 0, 3, "F", "o", ""},
      {"open refuses until recovery", 1, 3, "FCwCWC", "oooooh", "nny"},
      {"half-open closes after three successes", 1, 3, "FWCSSS", "oohhhc", "y"},
      {"half-open success threshold 1", 1, 1, "FWCS", "oohc", "y"},
      {"half-open failure reopens", 1, 3, "FWCSF", "oohho", "y"},
      {"reports while open change nothing", 2, 3, "FFSFwC", "cooooo", "n"},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    // The recovery time is 30s, so 'W' always reaches it and 'w' falls one second short.
    CircuitBreaker breaker(c.failure_threshold, 30s, c.success_threshold, clock.fn());
    std::string allowed;
    std::string states;
    for (char e : c.events) {
      switch (e) {
        case 'S': breaker.record_success(); break;
        case 'F': breaker.record_failure(); break;
        case 'C': allowed += breaker.allow_request() ? 'y' : 'n'; break;
        case 'W': clock.now += 30s; break;
        case 'w': clock.now += 29s; break;
      }
      const auto s = breaker.state();
      // The state is recorded after every event, checks included, so a check that moves open to
      // half-open shows 'h' at that very step.
      states += s == CircuitStateKind::Closed ? 'c' : s == CircuitStateKind::Open ? 'o' : 'h';
    }
    EXPECT_EQ(states, c.states) << c.name;
    EXPECT_EQ(allowed, c.allowed) << c.name;
  }
}

// A success while closed clears the count, so four more failures after it still would not reach
// the threshold of five.
TEST(CircuitBreaker, SuccessResetsTheFailureCount) {
  CircuitBreaker breaker(5, 30s, 3);
  for (int i = 0; i < 4; ++i) breaker.record_failure();
  EXPECT_EQ(breaker.failure_count(), 4u);
  breaker.record_success();
  EXPECT_EQ(breaker.failure_count(), 0u);
  EXPECT_EQ(breaker.state(), CircuitStateKind::Closed);
}

// A half-open failure reopens the breaker and restarts the 30s wait from that moment. The second
// failure comes 40s after the first; 29s later requests are still refused, and one second after
// that they are allowed.
TEST(CircuitBreaker, RecoveryCountsFromTheLastOpening) {
  ManualClock clock;
  CircuitBreaker breaker(1, 30s, 3, clock.fn());
  breaker.record_failure();
  clock.now += 30s;
  ASSERT_TRUE(breaker.allow_request());
  clock.now += 10s;
  breaker.record_failure();  // re-opens now
  clock.now += 29s;
  EXPECT_FALSE(breaker.allow_request());
  clock.now += 1s;
  EXPECT_TRUE(breaker.allow_request());
}

// Plain text is matched as written: where it shows both a transient and a permanent sign, as
// invalid params beside connection reset, or a port 5030 beside execution reverted, the expected
// verdict is transient. Text with no known sign is transient too.
TEST(RetryClassification, Table) {
  struct Case {
    const char* text;
    bool permanent;
  };
  const Case cases[] = {
      {"HTTP error 429 Too Many Requests", false},
      {"execution reverted", true},
      {"Failed to call contract from http://x: execution reverted: bad", true},
      {"invalid params, connection reset", false},
      {"Circuit breaker is open for http://a (get_logs_assigned)", false},
      {"All providers failed for get_logs", false},
      {"request timeout after 30s", false},
      {"Rate Limit exceeded", false},
      {"HTTP error 503 Service Unavailable", false},
      {"HTTP error 502 Bad Gateway", false},
      {"network unreachable", false},
      {"temporary failure", false},
      {"HTTP error 400 Bad Request", true},
      {"HTTP error 401 Unauthorized", true},
      {"HTTP error 403 Forbidden", true},
      {"HTTP error 404 Not Found", true},
      {"Invalid transaction hash", true},
      {"something odd", false},
      // The URL takes part: a port with 503 in it makes anything transient.
      {"Failed to get chain ID from http://127.0.0.1:5030: execution reverted", false},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error(c.text), c.permanent) << c.text;
}

// The first failures_before_success calls fail with error as a text-only ErrorReport; every later
// call returns 42.
struct Attempts {
  int made = 0;
  int failures_before_success;
  std::string error;
  asio::awaitable<Result<int>> operator()() {
    ++made;
    if (made <= failures_before_success) co_return ErrorReport(error);
    co_return 42;
  }
};

TEST(Retry, RepeatsTransientErrorsWithDoublingPauses) {
  // The debug filter is set before capturing so that the retry lines can be checked.
  logging::apply_filter("debug");
  logging::Capture capture;
  // The lambda captures the shared_ptr, so every call, whichever copy of the lambda makes it,
  // counts on the one Attempts that the test reads afterwards.
  auto attempts = std::make_shared<Attempts>(Attempts{0, 3, "HTTP error 429"});
  // Three retries with a 10ms base: three failures and a success take four attempts, with pauses
  // of 10, 20 and 40ms, each logged with its attempt number out of the maximum.
  auto result = test_support::run(execute_with_retry(RpcRetryPolicy{3, 10ms}, [attempts] { return (*attempts)(); }));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 42);
  EXPECT_EQ(attempts->made, 4);
  EXPECT_TRUE(capture.contains("Transient error, retrying in 10ms (attempt 1/3): HTTP error 429"));
  EXPECT_TRUE(capture.contains("Transient error, retrying in 20ms (attempt 2/3): HTTP error 429"));
  EXPECT_TRUE(capture.contains("Transient error, retrying in 40ms (attempt 3/3): HTTP error 429"));
}

// With max_retries 3 a transient error runs four attempts and with 0 just one; a permanent error
// stops after the first whatever the limit. In every case the returned error is the last one,
// unchanged.
TEST(Retry, GivesUpAfterMaxRetriesOrAtAPermanentError) {
  logging::apply_filter("debug");
  struct Case {
    std::uint64_t max_retries;
    std::string error;
    int expected_attempts;
    std::string expected_line;
  };
  const Case cases[] = {
      {3, "HTTP error 503", 4, "Max retries (3) exceeded for transient error: HTTP error 503"},
      {0, "HTTP error 503", 1, "Max retries (0) exceeded for transient error: HTTP error 503"},
      {3, "execution reverted", 1, "Permanent error, not retrying: execution reverted"},
  };
  for (const auto& c : cases) {
    logging::Capture capture;
    // One hundred planned failures exceed every case's attempts, so each run ends by giving up.
    auto attempts = std::make_shared<Attempts>(Attempts{0, 100, c.error});
    auto result = test_support::run(execute_with_retry(RpcRetryPolicy{c.max_retries, 1ms}, [attempts] { return (*attempts)(); }));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.error) << "the last error, unchanged";
    EXPECT_EQ(attempts->made, c.expected_attempts) << c.error;
    EXPECT_TRUE(capture.contains(c.expected_line)) << c.expected_line;
  }
}

// The expected strings use the largest unit the value reaches and write the fraction without
// trailing zeros: 1500ms becomes 1.5s, while 1234567891ns keeps all nine fractional digits.
TEST(DurationText, DebugNotation) {
  EXPECT_EQ(logging::format_duration(500ms), "500ms");
  EXPECT_EQ(logging::format_duration(1500ms), "1.5s");
  EXPECT_EQ(logging::format_duration(30s), "30s");
  EXPECT_EQ(logging::format_duration(12500us), "12.5ms");
  EXPECT_EQ(logging::format_duration(250us), "250µs");
  EXPECT_EQ(logging::format_duration(80ns), "80ns");
  EXPECT_EQ(logging::format_duration(0ns), "0ns");
  EXPECT_EQ(logging::format_duration(1234567891ns), "1.234567891s");
}

}  // namespace

namespace {

// Where the error arose its cause is known, and the decision is taken on that: no
// URL, revert data or body excerpt in the text can change it.
TEST(RetryClassification, KnownCausesDecideWhateverTheTextSays) {
  struct Case {
    ErrorReport error;
    bool permanent;
  };
  // noisy puts into every message text that would sway the text classifier: a URL with 5030 in its
  // port, the numbers 503, 429 and 502, and the word invalid.
  const std::string noisy = " from http://127.0.0.1:5030 data 0x08c379a0...503...429...502 invalid revert";
  // For HTTP statuses, 429, 408, 500 and 503 are expected transient and 400, 401 and 404
  // permanent. A cancelled request is permanent and a decode error transient.
  const Case cases[] = {
      {ErrorReport(ErrorCause::Timeout, "request timeout after 30s" + noisy), false},
      {ErrorReport(ErrorCause::Transport, "connection reset by peer" + noisy), false},
      {ErrorReport(ErrorCause::Unavailable, "Circuit breaker is open" + noisy), false},
      {ErrorReport(ErrorCause::Decode, "deserialization error: invalid" + noisy), false},
      {ErrorReport(ErrorCause::Revert, "execution reverted" + noisy), true},
      {ErrorReport(ErrorCause::Cancelled, "request cancelled" + noisy), true},
      {ErrorReport(ErrorCause::HttpStatus, "HTTP error 429" + noisy, 429), false},
      {ErrorReport(ErrorCause::HttpStatus, "HTTP error 500" + noisy, 500), false},
      {ErrorReport(ErrorCause::HttpStatus, "HTTP error 503" + noisy, 503), false},
      {ErrorReport(ErrorCause::HttpStatus, "HTTP error 408" + noisy, 408), false},
      {ErrorReport(ErrorCause::HttpStatus, "HTTP error 400" + noisy, 400), true},
      {ErrorReport(ErrorCause::HttpStatus, "HTTP error 401" + noisy, 401), true},
      {ErrorReport(ErrorCause::HttpStatus, "HTTP error 404" + noisy, 404), true},
      // A JSON-RPC error object: the endpoint's own message decides, not its data.
      {ErrorReport(ErrorCause::JsonRpc, "error code -32005" + noisy, -32005, "limit exceeded"), false},
      {ErrorReport(ErrorCause::JsonRpc, "error code -32602" + noisy, -32602, "invalid params"), true},
      {ErrorReport(ErrorCause::JsonRpc, "error code -32000" + noisy, -32000, "header not found"), false},
      {ErrorReport(ErrorCause::JsonRpc, "error code 429" + noisy, 429, "rate limit reached, back off"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_error(c.error), c.permanent) << c.error.message();
    // wrap adds context to the message. The verdict must come from the kept cause, and
    // classify_error_without, told to leave the host URL out of the text, must agree.
    const auto wrapped = c.error.wrap("All racing providers failed for call: Failed to call contract from http://h:5030");
    EXPECT_EQ(classify_error(wrapped), c.permanent) << "the cause survives wrapping: " << c.error.message();
    EXPECT_EQ(classify_error_without(wrapped, {"http://h:5030"}), c.permanent);
  }
}

// The JSON-RPC error readers give reverts their cause however the data reads: one
// revert in eight with 100 bytes of data has "429", "502" or "503" in its hex.
TEST(RetryClassification, RevertAnswersArePermanentWhateverTheirData) {
  // Both answers are reverts although their data or message holds 503, 429 or 502; parse_response
  // must fail with the Revert cause, and the revert stays permanent after wrapping.
  for (const char* answer : {
           R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"execution reverted","data":"0x0503429502"}})",
           R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"execution reverted: 503","data":"0x503"}})",
       }) {
    auto parsed = parse_response(answer);
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(parsed.error().is(ErrorCause::Revert)) << answer;
    EXPECT_TRUE(classify_error(parsed.error().wrap("Failed to call contract from http://a: x"))) << answer;
  }
  // A -32005 answer keeps the JsonRpc cause with its code, reached through origin(), and is
  // transient.
  auto limited = parse_response(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"daily request count exceeded, request rate limited"}})");
  ASSERT_FALSE(limited.ok());
  EXPECT_TRUE(limited.error().is(ErrorCause::JsonRpc));
  EXPECT_EQ(limited.error().origin()->code, -32005);
  EXPECT_FALSE(classify_error(limited.error()));
}

// These reports are built from text alone, so the text decides. Leaving the endpoint URL out makes
// the revert permanent again, while the 429 stays transient.
TEST(RetryClassification, EndpointUrlsDoNotTakePart) {
  const ErrorReport revert("Failed to call contract from http://127.0.0.1:5030: execution reverted");
  EXPECT_FALSE(classify_error(revert)) << "the plain text test sees 503 in the port";
  EXPECT_TRUE(classify_error_without(revert, {"http://127.0.0.1:5030"})) << "a revert stays permanent";
  const ErrorReport limited("Failed to call contract from http://127.0.0.1:8545: HTTP error 429 Too Many Requests");
  EXPECT_FALSE(classify_error_without(limited, {"http://127.0.0.1:8545"}));
}

}  // namespace
