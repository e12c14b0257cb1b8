/*
 * Named loggers that all write to one stderr sink through a shared distribution sink, with levels
 * set per target by a comma-separated filter such as "warn,facts=debug". get() makes a logger on
 * first use and gives it the level the current directives choose. install_logger (once per
 * process, from the environment) and apply_filter replace the directives and re-level every
 * existing logger. Until one of them runs, every logger is off. Capture joins the distribution
 * sink so tests can read the lines written, and format_duration prints a span in its largest whole
 * unit.
 */
#include "logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvane::logging {
namespace {

// One filter entry, either a bare level or target=level.
struct Directive {
  std::string target;  // empty: applies to every target
  spdlog::level::level_enum level;
};

struct Registry {
  std::mutex mutex;
  // std::less<> lets get() look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  // Every logger writes here; the stderr sink is its first member, test captures join it.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = [this] {
    // Timestamps are UTC with microseconds, and the level is padded to five characters and
    // coloured.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                    spdlog::pattern_time_type::utc));
    auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
    d->add_sink(sink);
    return d;
  }();
  std::vector<Directive> directives;
  bool active = false;  // false: every logger is off
};

// Every member of the registry is guarded by its mutex, including the directives and the active
// flag read by level_for.
Registry& registry() {
  // Never destroyed: loggers may be used by runtime threads during process exit.
  static Registry* r = new Registry();
  return *r;
}

// Lets only the first install_logger call read the environment, even when callers race.
std::atomic<bool> g_installed{false};

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Example: " info , facts , x=loud" gives info for every target and trace for facts, and drops x
// because "loud" is no level.
std::vector<Directive> parse_filter(std::string_view filter) {
  std::vector<Directive> out;
  while (!filter.empty()) {
    const auto comma = filter.find(',');
    const auto part = trim(filter.substr(0, comma));
    // Taking the rest after the comma before the empty check means ",," and a trailing comma are
    // skipped rather than looping forever.
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) out.push_back({"", *level});
      else out.push_back({std::string(part), spdlog::level::trace});  // a bare target enables everything for it
    } else if (auto level = parse_level(trim(part.substr(eq + 1)))) {
      out.push_back({std::string(trim(part.substr(0, eq))), *level});
    }
  }
  return out;
}

// The most specific directive wins: a target matches itself and its children.
spdlog::level::level_enum level_for(const Registry& r, std::string_view target) {
  if (!r.active) return spdlog::level::off;
  // Once active, a target that no directive covers logs errors only.
  spdlog::level::level_enum level = spdlog::level::err;
  std::size_t best = 0;
  for (const auto& d : r.directives) {
    if (d.target.empty()) {
      // A bare level applies only while no targeted directive has matched, so "facts=debug,warn"
      // still gives facts debug.
      if (best == 0) level = d.level;
      continue;
    }
    // "facts::v4" matches "facts" because "::" follows it, but "factsx" does not.
    const bool matches = target == d.target ||
                         (target.size() > d.target.size() && target.substr(0, d.target.size()) == d.target &&
                          target.substr(d.target.size(), 2) == "::");
    // With >=, a later directive of the same length replaces an earlier one.
    if (matches && d.target.size() >= best) {
      best = d.target.size();
      level = d.level;
    }
  }
  return level;
}

void refresh_levels(Registry& r) {
  // Needed after each change of directives, because get() sets a level only when it creates a
  // logger.
  for (auto& [name, logger] : r.loggers) logger->set_level(level_for(r, name));
}

}  // namespace

spdlog::logger& get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.dist);
    // A logger made before installation starts off, and stays off until refresh_levels re-levels
    // it.
    logger->set_level(level_for(r, target));
    it = r.loggers.emplace(std::string(target), std::move(logger)).first;
  }
  return *it->second;
}

bool install_logger() {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const char* filter = std::getenv("QUORVANE_LOG");
  r.directives = parse_filter(filter != nullptr ? filter : "");
  const char* style_env = std::getenv("QUORVANE_LOG_STYLE");
  const std::string style = style_env != nullptr ? style_env : "auto";
  // "always" forces colour over NO_COLOR, and a NO_COLOR set to an empty string is ignored.
  if (style == "always") {
    r.sink->set_color_mode(spdlog::color_mode::always);
  } else if (style == "never" || (std::getenv("NO_COLOR") != nullptr && *std::getenv("NO_COLOR") != '\0')) {
    r.sink->set_color_mode(spdlog::color_mode::never);
  } else {
    r.sink->set_color_mode(spdlog::color_mode::automatic);
  }
  r.active = true;
  refresh_levels(r);
  return true;
}

bool installed() { return g_installed.load(); }

// Unlike install_logger, this can run any number of times and turns logging on without reading the
// environment.
void apply_filter(std::string_view filter) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.directives = parse_filter(filter);
  r.active = true;
  refresh_levels(r);
}

// Stores each message as "level name: payload" with no timestamp. lines_mutex lets lines() copy
// the vector while other threads append to it.
struct CaptureSink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  std::mutex lines_mutex;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(spdlog::level::to_string_view(msg.level).data(), spdlog::level::to_string_view(msg.level).size());
    line += " ";
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += ": ";
    line.append(msg.payload.data(), msg.payload.size());
    std::lock_guard lock(lines_mutex);
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

struct Capture::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

// Lines are recorded only while this object exists.
Capture::Capture() : impl_(std::make_unique<Impl>()) { registry().dist->add_sink(impl_->sink); }
Capture::~Capture() { registry().dist->remove_sink(impl_->sink); }

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(impl_->sink->lines_mutex);
  return impl_->sink->lines;
}

bool Capture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t Capture::count(std::string_view text) const {
  std::size_t n = 0;
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

// Example: 1'500'000 ns gives "1.5ms"; 1'000'050 ns gives "1.00005ms"; a negative span gives
// "0ns".
std::string format_duration(std::chrono::nanoseconds d) {
  auto total = d.count();
  if (total < 0) total = 0;
  const auto value = static_cast<std::uint64_t>(total);
  std::uint64_t whole;
  std::uint64_t frac;
  int frac_digits;
  const char* unit;
  if (value >= 1'000'000'000ull) {
    whole = value / 1'000'000'000ull;
    frac = value % 1'000'000'000ull;
    frac_digits = 9;
    unit = "s";
  } else if (value >= 1'000'000ull) {
    whole = value / 1'000'000ull;
    frac = value % 1'000'000ull;
    frac_digits = 6;
    unit = "ms";
  } else if (value >= 1'000ull) {
    whole = value / 1'000ull;
    frac = value % 1'000ull;
    frac_digits = 3;
    unit = "µs";
  } else {
    return std::to_string(value) + "ns";
  }
  std::string text = std::to_string(whole);
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // The zero padding restores the leading zeros that to_string dropped, so 50 µs of a
    // millisecond reads "000050" before its trailing zeros are trimmed.
    digits.insert(0, static_cast<std::size_t>(frac_digits) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + unit;
}

}  // namespace quorvane::logging
