// Structured logger: one JSON (or console) record per line, with fixed fields
// on every record and child loggers named per component ("a.b.c").
//
// Thread-safety: a Logger is immutable after creation; Named/With return new
// loggers sharing the parent's sink. Records are written whole, one per line.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"

namespace castrel {

enum class LogLevel { kDebug = -1, kInfo = 0, kWarn, kError, kDPanic, kPanic, kFatal };

// A field value: null, a boolean, a number or a string. It is encoded only
// when a record is written, so disabled levels cost no formatting; keeping it
// this small keeps the JSON library out of every file that logs.
class LogValue {
 public:
  LogValue() = default;  // null
  LogValue(std::nullptr_t) {}
  LogValue(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  LogValue(T n) {
    if constexpr (std::is_signed_v<T>)
      v_ = static_cast<std::int64_t>(n);
    else
      v_ = static_cast<std::uint64_t>(n);
  }
  LogValue(double d) : v_(d) {}
  LogValue(std::string s) : v_(std::move(s)) {}
  LogValue(std::string_view s) : v_(std::string(s)) {}
  LogValue(const char* s) : v_(std::string(s)) {}

  using Variant = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

struct LogField {
  std::string key;
  LogValue value;
};
using LogFields = std::vector<LogField>;

// The conventional "error" field.
inline LogField ErrField(const Error& err) { return {"error", err.message()}; }

// Where finished lines go. Implementations must accept concurrent writes.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;  // line includes "\n"
};
std::shared_ptr<LogSink> StderrSink();

class Logger {
 public:
  struct Options {
    LogLevel level = LogLevel::kInfo;
    bool console = false;  // console encoding instead of JSON
    bool development = false;
    bool disable_caller = false;
    bool disable_stacktrace = false;
  };

  static std::shared_ptr<const Logger> Create(Options options, std::shared_ptr<LogSink> sink,
                                              LogFields fields);

  std::shared_ptr<const Logger> Named(std::string_view child) const;
  std::shared_ptr<const Logger> With(LogFields fields) const;
  bool Enabled(LogLevel level) const { return sink_ && level >= options_.level; }
  const std::string& name() const { return name_; }

  using Loc = std::source_location;
  void Debug(std::string_view msg, LogFields f = {}, Loc l = Loc::current()) const { Log(LogLevel::kDebug, msg, std::move(f), l); }
  void Info(std::string_view msg, LogFields f = {}, Loc l = Loc::current()) const { Log(LogLevel::kInfo, msg, std::move(f), l); }
  void Warn(std::string_view msg, LogFields f = {}, Loc l = Loc::current()) const { Log(LogLevel::kWarn, msg, std::move(f), l); }
  void Error(std::string_view msg, LogFields f = {}, Loc l = Loc::current()) const { Log(LogLevel::kError, msg, std::move(f), l); }
  // Development loggers treat DPanic as Panic.
  void DPanic(std::string_view msg, LogFields f = {}, Loc l = Loc::current()) const { Log(LogLevel::kDPanic, msg, std::move(f), l); }
  // Writes the record, then throws std::runtime_error with the message.
  void Panic(std::string_view msg, LogFields f = {}, Loc l = Loc::current()) const { Log(LogLevel::kPanic, msg, std::move(f), l); }
  // Writes the record. On start-up's thread (the process's first) it then
  // ends the process with status 1. On any other thread it is no way out:
  // it asks for the normal stop (RequestStop, base/stop_request.h) and
  // returns, and the caller ends its own work.
  void Fatal(std::string_view msg, LogFields f = {}, Loc l = Loc::current()) const;

  void Log(LogLevel level, std::string_view msg, LogFields fields, Loc loc) const;

 private:
  Logger() = default;
  std::string Encode(LogLevel level, std::string_view msg, const LogFields& fields, const Loc& loc) const;

  Options options_;
  std::shared_ptr<LogSink> sink_;  // absent: discards everything
  std::string name_;
  LogFields fields_;
};

// A logger that writes nothing.
std::shared_ptr<const Logger> NopLogger();

// The task a thread works for. While a TaskLogScope is alive on a thread,
// every record written there, by any logger (the plain one included), names
// the task: "task_id", and "record_id" when known. The task loop opens one
// around each task's run; a thread a task starts opens one with the
// starter's CurrentTaskLog(). Fields a record sets itself win.
struct TaskLog {
  std::string task_id;
  std::string record_id;  // empty: not known

  // A nil record id is not known.
  static TaskLog Of(const Uuid& task_id, const Uuid& record_id) {
    return {task_id.str(), record_id.IsNil() ? "" : record_id.str()};
  }
};

class TaskLogScope {
 public:
  explicit TaskLogScope(TaskLog task);
  ~TaskLogScope();  // restores the scope it replaced
  TaskLogScope(const TaskLogScope&) = delete;
  TaskLogScope& operator=(const TaskLogScope&) = delete;

 private:
  const TaskLog* previous_;
  TaskLog task_;
};

// This thread's task, or an empty TaskLog outside any scope.
TaskLog CurrentTaskLog();

// fn wrapped to run in the calling thread's task scope, wherever it is
// called: for the body of a thread that a task starts.
template <class F>
auto CarryTaskLog(F fn) {
  return [task = CurrentTaskLog(), fn = std::move(fn)](auto&&... args) mutable {
    TaskLogScope scope(task);
    return fn(std::forward<decltype(args)>(args)...);
  };
}

// The logger stored in the context, or the discarding default.
std::shared_ptr<const Logger> LoggerFromContext(const Context& ctx);

// Level names as accepted by the configuration: "debug", "info", "warn",
// "error", "dpanic", "panic", "fatal" in lower or upper case; "" is info.
Result<LogLevel> ParseLogLevel(std::string_view text);
std::string_view LevelName(LogLevel level);

// Configuration of the service logger.
struct LoggerConfig {
  std::string node_id;
  std::string service_name;
  std::string service_version;
  std::string level;
  std::string encoding;
  bool development = false;
  bool disable_caller = false;
  bool disable_stacktrace = false;
  bool write_to_file = false;      // carried, not honoured: records go to stderr
  std::string write_to_file_path;  // carried
  std::string request_id_field_name;  // carried
};

// Errors: "[logger] failed to parse log level: %w",
//         "[logger] failed to build logger: %w".
Result<std::shared_ptr<const Logger>> NewLogger(const LoggerConfig& cfg,
                                                std::shared_ptr<LogSink> sink = StderrSink());

// The web framework style plain logger: JSON lines on standard output,
// minimum level INFO, no fixed fields.
enum class PlainLevel { kInfo, kWarn, kError };
void PlainLog(PlainLevel level, std::string_view msg, std::source_location loc = std::source_location::current());
// Tests may redirect it; absent restores standard output.
void SetPlainLogSink(std::shared_ptr<LogSink> sink);

}  // namespace castrel
