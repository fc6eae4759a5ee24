/*
 * Turns a message and its fields into one `level=... msg=... key=value` text line and hands it to
 * an spdlog logger, whose pattern may put a timestamp in front. A Logger handle either holds its
 * own spdlog logger or, when empty, looks up the process-wide one on each call. That shared logger
 * lives in a mutex-guarded slot, filled with a stderr logger on first use and swapped by
 * SetDefault. File, stderr and in-memory destinations are built by the same helper and differ in
 * sink, pattern and minimum level.
 */
#include "base/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/strconv.h"

namespace zedod::base::log {
namespace {

constexpr char kTimedPattern[] = "time=%Y-%m-%dT%H:%M:%S.%e%z %v";

spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Takes bytes as unsigned so that UTF-8 bytes of 0x80 and above stay unquoted; as signed chars
// they could be negative and pass the `<= ' '` test. An empty string is quoted so that `key=`
// still has a visible value.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

std::string TextValue(std::string_view s) {
  return NeedsQuoting(s) ? base::Quote(s) : std::string(s);
}

std::shared_ptr<spdlog::logger> MakeLogger(spdlog::sink_ptr sink, Level min, const char* pattern) {
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      pattern, spdlog::pattern_time_type::local, std::string("\n")));
  auto logger = std::make_shared<spdlog::logger>("zedod", std::move(sink));
  logger->set_level(ToSpd(min));
  // Trace is the lowest level, so each line that is written is also flushed at once.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

struct DefaultSlot {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> current;
  std::shared_ptr<spdlog::logger> fallback;
};

DefaultSlot& Slot() {
  static DefaultSlot slot;
  return slot;
}

// Call with slot.mu held. The first call creates the fallback, so afterwards both pointers are
// set, which SetDefault relies on.
std::shared_ptr<spdlog::logger>& CurrentLocked(DefaultSlot& slot) {
  if (!slot.current) {
    if (!slot.fallback) {
      slot.fallback = MakeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>(), Level::kInfo,
                                 kTimedPattern);
    }
    slot.current = slot.fallback;
  }
  return slot.current;
}

std::shared_ptr<spdlog::logger> CurrentImpl() {
  DefaultSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  return CurrentLocked(slot);
}

}  // namespace

std::string Field::FormatValue() const {
  struct Visitor {
    std::string operator()(std::string_view s) const { return TextValue(s); }
    std::string operator()(const base::Error* e) const { return TextValue(e->What()); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("{}", u); }
  };
  return std::visit(Visitor{}, value_);
}

bool Logger::Enabled(Level level) const {
  // Copying the shared_ptr keeps the logger alive through this call even if SetDefault replaces it
  // meanwhile.
  auto impl = impl_ ? impl_ : CurrentImpl();
  return impl->should_log(ToSpd(level));
}

void Logger::Log(Level level, std::string_view msg, Fields fields) const {
  auto impl = impl_ ? impl_ : CurrentImpl();
  // Filtered levels return here, before any text is formatted.
  if (!impl->should_log(ToSpd(level))) return;
  std::string line = fmt::format("level={} msg={}", LevelName(level), TextValue(msg));
  for (const Field& f : fields) {
    line += ' ';
    line += TextValue(f.key());
    line += '=';
    line += f.FormatValue();
  }
  // The line goes in as finished text, not as a format string, so braces in a message or value are
  // printed as they are.
  impl->log(ToSpd(level), std::string_view(line));
}

Logger StderrLogger(Level min) {
  return Logger(MakeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>(), min, kTimedPattern));
}

base::Result<Logger> OpenFileLogger(const std::string& path, Level min) {
  // Create the file with our mode first (a log is the user's alone: one
  // left readable by others is narrowed; a link is not followed); the sink
  // then opens it for appending.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  // Drops group and other bits but keeps the owner's: 0644 & 0700 gives 0600. Working on the
  // descriptor changes the file just opened, whatever the path names by now.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
  // The spdlog file sink reports a failed open by throwing; the catch turns that into an error
  // Result.
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false);
    return Logger(MakeLogger(std::move(sink), min, kTimedPattern));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("open {}: {}", path, e.what()));
  }
}

struct LineRecorder::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> Lines() {
    // base_sink holds this same mutex while it calls sink_it_, so the copy never sees a half-added
    // line, and sink_it_ must not lock it again.
    std::lock_guard lock(mutex_);
    return lines;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines;
};

// sink_ must be initialized before logger_, which shares it; Lines() then reads what the logger
// wrote.
LineRecorder::LineRecorder(Level min)
    : sink_(std::make_shared<Sink>()), logger_(MakeLogger(sink_, min, "%v")) {}

std::vector<std::string> LineRecorder::Lines() const { return sink_->Lines(); }

// The handle is bound to the logger current now and does not follow a later SetDefault, unlike a
// default-constructed Logger.
Logger Default() { return Logger(CurrentImpl()); }

Logger SetDefault(Logger logger) {
  DefaultSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  // Copied before the slot is overwritten, and under one lock with the write, so concurrent swaps
  // each get back the logger they replaced.
  std::shared_ptr<spdlog::logger> previous = CurrentLocked(slot);
  slot.current = logger.impl_ ? std::move(logger.impl_) : slot.fallback;
  return Logger(std::move(previous));
}

}  // namespace zedod::base::log
