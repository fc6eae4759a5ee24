// Structured logging: a message plus key/value fields, written as one
// `key=value` text line.
//
//   log::Info("memory review failed", {{"err", err}, {"model", name}});
//
// produces `time=... level=INFO msg="memory review failed" err="..." model=...`.
// Errors are logged under the key "err" and print their full What() text.
// The process logger writes to stderr at level info until SetDefault replaces it.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace spdlog {
class logger;
}

namespace zedod::base::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// One key/value attribute. A Field refers to its key and value without
// copying them: build fields in the logging call itself.
class Field {
 public:
  Field(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  Field(std::string_view key, const char* value) : key_(key), value_(std::string_view(value)) {}
  Field(std::string_view key, const base::Error& err) : key_(key), value_(&err) {}
  Field(std::string_view key, bool value) : key_(key), value_(value) {}
  Field(std::string_view key, double value) : key_(key), value_(value) {}
  template <std::signed_integral T>
  Field(std::string_view key, T value) : key_(key), value_(static_cast<std::int64_t>(value)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view key, T value)
      : key_(key), value_(static_cast<std::uint64_t>(value)) {}

  std::string_view key() const { return key_; }
  // The value as it appears after "key=": quoted when it holds spaces, quotes,
  // "=" or control characters, or is empty.
  std::string FormatValue() const;

 private:
  std::string_view key_;
  std::variant<std::string_view, const base::Error*, bool, double, std::int64_t, std::uint64_t>
      value_;
};

using Fields = std::initializer_list<Field>;

// A cheap, copyable handle to a log destination. A default-constructed Logger
// writes to whatever the process logger is at the time of each call.
class Logger {
 public:
  Logger() = default;

  void Log(Level level, std::string_view msg, Fields fields = {}) const;
  void Debug(std::string_view msg, Fields fields = {}) const { Log(Level::kDebug, msg, fields); }
  void Info(std::string_view msg, Fields fields = {}) const { Log(Level::kInfo, msg, fields); }
  void Warn(std::string_view msg, Fields fields = {}) const { Log(Level::kWarn, msg, fields); }
  void Error(std::string_view msg, Fields fields = {}) const { Log(Level::kError, msg, fields); }

  // Whether a line at `level` would be written.
  bool Enabled(Level level) const;

 private:
  friend Logger StderrLogger(Level);
  friend base::Result<Logger> OpenFileLogger(const std::string&, Level);
  friend class LineRecorder;
  friend Logger Default();
  friend Logger SetDefault(Logger);
  explicit Logger(std::shared_ptr<spdlog::logger> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<spdlog::logger> impl_;
};

// Writes lines at `min` and above to standard error.
Logger StderrLogger(Level min);

// Appends lines at `min` and above to the file at `path`, creating it with mode
// 0644 when missing (its folder must exist). Every line is flushed at once.
base::Result<Logger> OpenFileLogger(const std::string& path, Level min);

// Keeps every line in memory, without the time prefix ("level=INFO msg=..."),
// for tests.
class LineRecorder {
 public:
  explicit LineRecorder(Level min = Level::kDebug);
  const Logger& logger() const { return logger_; }
  std::vector<std::string> Lines() const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  Logger logger_;
};

// The process logger.
Logger Default();
// Makes `logger` the process logger and returns the previous one, so that the
// caller can put it back. A default-constructed Logger restores the stderr one.
Logger SetDefault(Logger logger);

inline void Debug(std::string_view msg, Fields fields = {}) { Logger().Debug(msg, fields); }
inline void Info(std::string_view msg, Fields fields = {}) { Logger().Info(msg, fields); }
inline void Warn(std::string_view msg, Fields fields = {}) { Logger().Warn(msg, fields); }
inline void Error(std::string_view msg, Fields fields = {}) { Logger().Error(msg, fields); }

}  // namespace zedod::base::log
