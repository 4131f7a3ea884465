/*
 * Turns log calls into one-record text and hands each record to a sink, as JSON or as
 * tab-separated console lines. Loggers are immutable once shared: naming one or adding fields
 * copies it, and the copies write to the same sink. A thread-local pointer to the current task
 * lets both Logger records and plain log lines carry its ids without the caller passing them.
 * Plain lines take a separate path with a fixed JSON header and a process-wide sink that can be
 * replaced at run time.
 */
#include "ops/logging/logger.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/stop_request.h"
#include "base/text.h"
#include "base/time_text.h"

namespace castrel {
namespace {

// Writes and flushes under one lock, so records from several threads don't interleave and each
// reaches the file before Write returns. The FILE is borrowed and is not closed here.
class FileSink final : public LogSink {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  std::FILE* f_;  // guarded by mu_: one record per write
};

std::string ShortCaller(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  auto last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    // last > 0 was checked first because last - 1 would wrap around for a slash at index 0.
    auto prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  return fmt::format("{}:{}", file, loc.line());
}

nlohmann::ordered_json ToJson(const LogValue& value) {
  return std::visit([](const auto& v) { return nlohmann::ordered_json(v); }, value.get());
}

// Returns one symbol per line, from at most 64 captured frames, or "" when the symbols can't be
// allocated.
std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 2; i < n && symbols; ++i) {  // skip the logger's own frames
    if (!out.empty()) out += "\n";
    out += symbols[i];
  }
  // backtrace_symbols returns a single malloc block holding the strings too, so one free releases
  // everything.
  std::free(symbols);
  return out;
}

// Points into the innermost live TaskLogScope on this thread and owns nothing; null outside any
// scope.
thread_local const TaskLog* t_task_log = nullptr;

// Adds the thread's task to a record's members, unless the record names them.
template <class Json>
void AddTaskLog(Json& obj) {
  // Without a task id nothing is added, not even a record id.
  if (!t_task_log || t_task_log->task_id.empty()) return;
  if (!obj.contains("task_id")) obj["task_id"] = t_task_log->task_id;
  if (!t_task_log->record_id.empty() && !obj.contains("record_id")) obj["record_id"] = t_task_log->record_id;
}

}  // namespace

// Scopes nest: each remembers the one it replaces and restores it at its end. They must therefore
// end in reverse order, on the thread that created them, and stay at one address while alive.
TaskLogScope::TaskLogScope(TaskLog task) : previous_(t_task_log), task_(std::move(task)) { t_task_log = &task_; }
TaskLogScope::~TaskLogScope() { t_task_log = previous_; }

// Returns a copy, which stays valid after the scope ends.
TaskLog CurrentTaskLog() { return t_task_log ? *t_task_log : TaskLog{}; }

std::shared_ptr<LogSink> StderrSink() {
  static auto sink = std::make_shared<FileSink>(stderr);
  return sink;
}

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
    case LogLevel::kDPanic: return "dpanic";
    case LogLevel::kPanic: return "panic";
    case LogLevel::kFatal: return "fatal";
  }
  return "info";
}

// Empty text means info. Names match in all lower or all upper case only: "warn" and "WARN" parse,
// "Warn" fails.
Result<LogLevel> ParseLogLevel(std::string_view text) {
  if (text.empty()) return LogLevel::kInfo;
  for (LogLevel l : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError,
                     LogLevel::kDPanic, LogLevel::kPanic, LogLevel::kFatal}) {
    if (text == LevelName(l) || text == AsciiUpper(LevelName(l))) return l;
  }
  return Failf("unrecognized level: \"{}\"", text);
}

std::shared_ptr<const Logger> Logger::Create(Options options, std::shared_ptr<LogSink> sink,
                                             LogFields fields) {
  auto l = std::shared_ptr<Logger>(new Logger());
  l->options_ = options;
  l->sink_ = std::move(sink);
  l->fields_ = std::move(fields);
  return l;
}

std::shared_ptr<const Logger> Logger::Named(std::string_view child) const {
  auto l = std::shared_ptr<Logger>(new Logger(*this));
  // Names join with a dot: "a" then "b" gives "a.b". An empty child leaves the name unchanged.
  if (!child.empty()) l->name_ = name_.empty() ? std::string(child) : name_ + "." + std::string(child);
  return l;
}

std::shared_ptr<const Logger> Logger::With(LogFields fields) const {
  auto l = std::shared_ptr<Logger>(new Logger(*this));
  for (auto& f : fields) l->fields_.push_back(std::move(f));
  return l;
}

std::string Logger::Encode(LogLevel level, std::string_view msg, const LogFields& fields,
                           const Loc& loc) const {
  const std::string ts = Rfc3339NanoText(std::chrono::system_clock::now());
  // Relies on LogLevel values rising with severity: stacks start at warn in development, at error
  // otherwise.
  const bool with_stack = !options_.disable_stacktrace &&
                          level >= (options_.development ? LogLevel::kWarn : LogLevel::kError);
  if (options_.console) {
    std::string line = fmt::format("{}\t{}", ts, LevelName(level));
    if (!name_.empty()) line += "\t" + name_;
    if (!options_.disable_caller) line += "\t" + ShortCaller(loc);
    line += "\t";
    line += msg;
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    for (const auto& f : fields_) obj[f.key] = ToJson(f.value);
    // Assigned after the logger's own fields, so a call's field wins over one with the same key
    // while keeping its earlier position.
    for (const auto& f : fields) obj[f.key] = ToJson(f.value);
    AddTaskLog(obj);
    if (!obj.empty()) line += "\t" + obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (with_stack) line += "\n" + StackTrace();
    return line + "\n";
  }
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  obj["level"] = LevelName(level);
  obj["timestamp"] = ts;
  if (!name_.empty()) obj["logger"] = name_;
  if (!options_.disable_caller) obj["caller"] = ShortCaller(loc);
  obj["msg"] = msg;
  for (const auto& f : fields_) obj[f.key] = ToJson(f.value);
  for (const auto& f : fields) obj[f.key] = ToJson(f.value);
  AddTaskLog(obj);
  if (with_stack) obj["stacktrace"] = StackTrace();
  // The replace handler substitutes invalid UTF-8; the default one would throw out of the log
  // call. Newlines inside values are escaped, so a record stays on one line.
  return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void Logger::Log(LogLevel level, std::string_view msg, LogFields fields, Loc loc) const {
  if (Enabled(level)) sink_->Write(Encode(level, msg, fields, loc));
  // The record is written before the throw. The throw doesn't depend on Enabled, so kPanic ends
  // the caller's flow even when its level is filtered out.
  if (level == LogLevel::kPanic || (level == LogLevel::kDPanic && options_.development))
    throw std::runtime_error(std::string(msg));
}

void Logger::Fatal(std::string_view msg, LogFields f, Loc l) const {
  // Bypasses Enabled, so it checks for the absent sink that NopLogger has.
  if (sink_) sink_->Write(Encode(LogLevel::kFatal, msg, f, l));
  std::fflush(nullptr);
  // Ending the process from another thread would cut the services it owns
  // short (tasks reported and removed, messages half handled); start-up's
  // thread stops them in order instead.
  if (::gettid() != ::getpid()) {
    // Fatal returns on this path, so callers off the main thread must be ready to carry on.
    RequestStop();
    return;
  }
  // Start-up's own end; _Exit, as exit()'s static destructors could run
  // under the threads the libraries keep.
  std::_Exit(1);
}

std::shared_ptr<const Logger> NopLogger() {
  static auto nop = Logger::Create({}, nullptr, {});
  return nop;
}

std::shared_ptr<const Logger> LoggerFromContext(const Context& ctx) {
  return ctx.logger() ? ctx.logger() : NopLogger();
}

Result<std::shared_ptr<const Logger>> NewLogger(const LoggerConfig& cfg, std::shared_ptr<LogSink> sink) {
  auto level = ParseLogLevel(cfg.level);
  // The message is repeated in the new text while the original error stays attached as its cause.
  if (!level) return Fail(Error::WithCause("[logger] failed to parse log level: " + level.error().message(), level.error()));
  Logger::Options o;
  o.level = *level;
  o.development = cfg.development;
  o.disable_caller = cfg.disable_caller;
  o.disable_stacktrace = cfg.disable_stacktrace;
  if (cfg.encoding == "console") {
    o.console = true;
  } else if (cfg.encoding != "json") {
    auto cause = Error::Format("no encoder registered for name \"{}\"", cfg.encoding);
    return Fail(Error::WithCause("[logger] failed to build logger: " + cause.message(), cause));
  }
  // These fields go into every record of this logger and of those derived from it.
  return Logger::Create(o, std::move(sink),
                        {{"node_id", cfg.node_id}, {"service", cfg.service_name}, {"version", cfg.service_version}});
}

namespace {
std::mutex g_plain_mu;
std::shared_ptr<LogSink> g_plain_sink;  // guarded by g_plain_mu; absent: stdout
}  // namespace

// A null sink brings back stdout.
void SetPlainLogSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(g_plain_mu);
  g_plain_sink = std::move(sink);
}

void PlainLog(PlainLevel level, std::string_view msg, std::source_location loc) {
  static auto stdout_sink = std::make_shared<FileSink>(stdout);
  std::string_view file = loc.file_name();
  // Keeps the bare file name, unlike ShortCaller: "src/ops/a.cc" becomes "a.cc".
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  const char* name = level == PlainLevel::kInfo ? "INFO" : level == PlainLevel::kWarn ? "WARN" : "ERROR";
  nlohmann::ordered_json obj;
  obj["time"] = Rfc3339NanoText(std::chrono::system_clock::now());
  obj["level"] = name;
  obj["prefix"] = "-";
  obj["file"] = file;
  obj["line"] = std::to_string(loc.line());
  // The task beside the fixed header, before the message.
  AddTaskLog(obj);
  obj["message"] = msg;
  std::string line = obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(g_plain_mu);
    // Copying the pointer keeps the sink alive if it is replaced meanwhile, and lets the write run
    // without holding g_plain_mu.
    sink = g_plain_sink;
  }
  (sink ? sink : std::shared_ptr<LogSink>(stdout_sink))->Write(line);
}

}  // namespace castrel
