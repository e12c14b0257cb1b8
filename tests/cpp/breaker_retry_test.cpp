#include <gtest/gtest.h>

#include "fake_provider.hpp"
#include "logging.hpp"
#include "rpc/circuit_breaker.hpp"
#include "rpc/rpc_retry_service.hpp"

using namespace quorvane;
using namespace quorvane::rpc;
using namespace std::chrono_literals;

namespace {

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
      states += s == CircuitStateKind::Closed ? 'c' : s == CircuitStateKind::Open ? 'o' : 'h';
    }
    EXPECT_EQ(states, c.states) << c.name;
    EXPECT_EQ(allowed, c.allowed) << c.name;
  }
}

TEST(CircuitBreaker, SuccessResetsTheFailureCount) {
  CircuitBreaker breaker(5, 30s, 3);
  for (int i = 0; i < 4; ++i) breaker.record_failure();
  EXPECT_EQ(breaker.failure_count(), 4u);
  breaker.record_success();
  EXPECT_EQ(breaker.failure_count(), 0u);
  EXPECT_EQ(breaker.state(), CircuitStateKind::Closed);
}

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
  logging::apply_filter("debug");
  logging::Capture capture;
  auto attempts = std::make_shared<Attempts>(Attempts{0, 3, "HTTP error 429"});
  auto result = test_support::run(execute_with_retry(RpcRetryPolicy{3, 10ms}, [attempts] { return (*attempts)(); }));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 42);
  EXPECT_EQ(attempts->made, 4);
  EXPECT_TRUE(capture.contains("Transient error, retrying in 10ms (attempt 1/3): HTTP error 429"));
  EXPECT_TRUE(capture.contains("Transient error, retrying in 20ms (attempt 2/3): HTTP error 429"));
  EXPECT_TRUE(capture.contains("Transient error, retrying in 40ms (attempt 3/3): HTTP error 429"));
}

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
    auto attempts = std::make_shared<Attempts>(Attempts{0, 100, c.error});
    auto result = test_support::run(execute_with_retry(RpcRetryPolicy{c.max_retries, 1ms}, [attempts] { return (*attempts)(); }));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.error) << "the last error, unchanged";
    EXPECT_EQ(attempts->made, c.expected_attempts) << c.error;
    EXPECT_TRUE(capture.contains(c.expected_line)) << c.expected_line;
  }
}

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

TEST(RetryClassification, EndpointUrlsDoNotTakePart) {
  const ErrorReport revert("Failed to call contract from http://127.0.0.1:5030: execution reverted");
  EXPECT_FALSE(classify_error(revert)) << "the plain text test sees 503 in the port";
  EXPECT_TRUE(classify_error_without(revert, {"http://127.0.0.1:5030"})) << "a revert stays permanent";
  const ErrorReport limited("Failed to call contract from http://127.0.0.1:8545: HTTP error 429 Too Many Requests");
  EXPECT_FALSE(classify_error_without(limited, {"http://127.0.0.1:8545"}));
}

}  // namespace
