/*
 * Keeps metric values in memory and turns them into the text a scrape reads. Updates go into
 * per-vector maps keyed by label values, each under its own mutex; histograms count an observation
 * in one bucket and add the buckets up only when read. A scrape runs from Expose through Gather,
 * which asks each registered collector for its families, to Render, which writes them as text.
 * Process figures and callback gauges hold no stored value and are read afresh during that pass.
 * Registration checks family names first, so two collectors in one registry do not claim the same
 * name.
 */
#include "ops/metrics/registry.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/files.h"

namespace castrel::metrics {

const char* const kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

namespace {

// Digits are accepted from the second character on: "a9" passes, "9a" does not. The ranges are
// spelled out in ASCII, so the result does not depend on the locale.
bool ValidName(std::string_view name, bool allow_colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (allow_colon && c == ':') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// NaN and the infinities get the spellings the text format expects; other values use fmt's
// shortest form that reads back as the same double.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Escaping newlines keeps each record on one line. `quote` is set for label values, which stand
// between double quotes; help text has no delimiters, so its quotes stay as they are.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (quote && c == '"') out += "\\\"";
    else out += c;
  }
}

std::vector<std::pair<std::string, std::string>> Zip(const std::vector<std::string>& names,
                                                     const LabelValues& values) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) out.emplace_back(names[i], i < values.size() ? values[i] : "");
  return out;
}

// A vector's label values must match its label names one to one; a caller
// that gets this wrong has a programming error, reported loudly in tests.
LabelValues Fit(const LabelValues& values, size_t n) {
  // Gives every key exactly n entries: missing values become empty strings and surplus ones are
  // dropped. Reads and writes both pass through here, so the same input finds the same series.
  LabelValues v = values;
  v.resize(n);
  return v;
}

}  // namespace

ValueVec::ValueVec(std::string name, std::string help, std::vector<std::string> label_names, const char* type)
    : name_(std::move(name)), help_(std::move(help)), type_(type), label_names_(std::move(label_names)) {}

void ValueVec::AddTo(const LabelValues& labels, double delta) {
  std::lock_guard lock(mu_);
  // operator[] starts a new series at 0, so a first Add of 3 leaves 3 and a first Dec leaves -1.
  series_[Fit(labels, label_names_.size())] += delta;
}

void ValueVec::SetTo(const LabelValues& labels, double value) {
  std::lock_guard lock(mu_);
  series_[Fit(labels, label_names_.size())] = value;
}

// Comparison and removal happen under one lock. An update from another thread either lands before,
// changing the value so the series stays, or after, starting a new series from 0. The comparison
// is exact, which suits whole-number counts.
bool ValueVec::EraseIf(const LabelValues& labels, double value) {
  std::lock_guard lock(mu_);
  auto it = series_.find(Fit(labels, label_names_.size()));
  if (it == series_.end() || it->second != value) return false;
  series_.erase(it);
  return true;
}

std::optional<double> ValueVec::Value(const LabelValues& labels) const {
  std::lock_guard lock(mu_);
  // find rather than operator[], so asking for a series does not create it.
  auto it = series_.find(Fit(labels, label_names_.size()));
  if (it == series_.end()) return std::nullopt;
  return it->second;
}

std::size_t ValueVec::SeriesCount() const {
  std::lock_guard lock(mu_);
  return series_.size();
}

std::vector<MetricFamily> ValueVec::Collect() const {
  MetricFamily f{name_, help_, type_, {}};
  std::lock_guard lock(mu_);
  f.samples.reserve(series_.size());
  // The map is ordered by label values, so rows keep the same order from one scrape to the next.
  for (const auto& [values, v] : series_) f.samples.push_back({"", Zip(label_names_, values), v});
  return {std::move(f)};
}

CallbackGauge::CallbackGauge(std::string name, std::string help, std::function<double()> read)
    : name_(std::move(name)), help_(std::move(help)), read_(std::move(read)) {}

// read_ runs on the scraping thread with no lock held here, so it must tolerate overlapping calls
// when two scrapes run at once.
std::vector<MetricFamily> CallbackGauge::Collect() const { return {{name_, help_, "gauge", {{"", {}, read_()}}}}; }

HistogramVec::HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
                           std::vector<double> buckets)
    : name_(std::move(name)),
      help_(std::move(help)),
      label_names_(std::move(label_names)),
      buckets_(std::move(buckets)) {}

// With bounds 1, 5, 10, a value of 5 gives index 1, 7 gives index 2, and 20 gives index 3, the
// extra slot for +Inf. The bounds must be ascending for the binary search; they never change, so
// it runs before the lock is taken.
void HistogramVec::Observe(const LabelValues& labels, double value) {
  // The first bucket whose upper bound holds the value (le is inclusive).
  size_t idx = std::lower_bound(buckets_.begin(), buckets_.end(), value) - buckets_.begin();
  std::lock_guard lock(mu_);
  Series& s = series_[Fit(labels, label_names_.size())];
  // A series just created by operator[] has no counts yet; the extra element is the +Inf slot.
  if (s.counts.empty()) s.counts.assign(buckets_.size() + 1, 0);
  ++s.counts[idx];
  s.sum += value;
  ++s.count;
}

std::optional<HistogramVec::Snapshot> HistogramVec::Get(const LabelValues& labels) const {
  std::lock_guard lock(mu_);
  auto it = series_.find(Fit(labels, label_names_.size()));
  if (it == series_.end()) return std::nullopt;
  Snapshot snap;
  std::uint64_t acc = 0;
  // Running total over the per-bucket counts: 1, 0, 2, 1 becomes 1, 1, 3, 4.
  for (auto c : it->second.counts) snap.cumulative.push_back(acc += c);
  snap.sum = it->second.sum;
  snap.count = it->second.count;
  return snap;
}

std::vector<MetricFamily> HistogramVec::Collect() const {
  MetricFamily f{name_, help_, "histogram", {}};
  std::lock_guard lock(mu_);
  for (const auto& [values, s] : series_) {
    auto labels = Zip(label_names_, values);
    std::uint64_t acc = 0;
    // The loop goes one past the last bound to emit the +Inf bucket. Its total equals _count,
    // because Observe raises both under the same lock.
    for (size_t i = 0; i <= buckets_.size(); ++i) {
      acc += s.counts[i];
      auto with_le = labels;
      with_le.emplace_back("le", i < buckets_.size() ? FormatValue(buckets_[i]) : "+Inf");
      f.samples.push_back({"_bucket", std::move(with_le), static_cast<double>(acc)});
    }
    f.samples.push_back({"_sum", labels, s.sum});
    f.samples.push_back({"_count", labels, static_cast<double>(s.count)});
  }
  return {std::move(f)};
}

namespace {

class ProcessCollector final : public Collector {
 public:
  // The full list is claimed even though Collect leaves out families it cannot read, so a name
  // clash is found at registration whatever /proc offers.
  std::vector<std::string> Names() const override {
    return {"process_cpu_seconds_total", "process_max_fds",          "process_open_fds",
            "process_resident_memory_bytes", "process_start_time_seconds", "process_virtual_memory_bytes",
            "process_virtual_memory_max_bytes"};
  }

  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> out;
    auto add = [&](const char* name, const char* help, const char* type, double v) {
      out.push_back({name, help, type, {{"", {}, v}}});
    };
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    static const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (auto st = ReadStat()) {
      add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter",
          (st->utime + st->stime) / ticks);
      add("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge", st->rss_pages * page);
      add("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", st->vsize);
      // start_ticks counts from boot, so the boot time is added to get an epoch time; without it
      // the family is left out.
      if (auto boot = BootTime())
        add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge",
            *boot + st->start_ticks / ticks);
    }
    add("process_open_fds", "Number of open file descriptors.", "gauge", OpenFds());
    struct rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
      add("process_max_fds", "Maximum number of open file descriptors.", "gauge", LimitValue(rl.rlim_cur));
    if (getrlimit(RLIMIT_AS, &rl) == 0)
      add("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.", "gauge",
          LimitValue(rl.rlim_cur));
    return out;
  }

 private:
  struct Stat {
    double utime = 0, stime = 0, start_ticks = 0, vsize = 0, rss_pages = 0;
  };

  // An unlimited resource is shown as -1.
  static double LimitValue(rlim_t v) { return v == RLIM_INFINITY ? -1 : static_cast<double>(v); }

  static std::optional<Stat> ReadStat() {
    auto read = ReadSmallFile("/proc/self/stat", 64 * 1024);
    if (!read) return std::nullopt;
    const std::string& text = *read;
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Skips the ')' and the blank after it. For "7 (a b) S 1 ..." the first field read is "S", so
    // field n of the file is f[n - 3].
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
    // Field 3 (state) is f[0]; utime is field 14, stime 15, starttime 22, vsize 23, rss 24.
    if (f.size() < 22) return std::nullopt;
    Stat s;
    s.utime = std::stod(f[11]);
    s.stime = std::stod(f[12]);
    s.start_ticks = std::stod(f[19]);
    s.vsize = std::stod(f[20]);
    s.rss_pages = std::stod(f[21]);
    return s;
  }

  static std::optional<double> BootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    double value;
    while (in >> key) {
      if (key == "btime" && in >> value) return value;
      // Drops the rest of the line, so the next key read is the first word of the following line.
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
  }

  static double OpenFds() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    int n = 0;
    // Names starting with a dot, "." and "..", are directory entries and not descriptors.
    while (auto* e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n - 1;  // less the descriptor of the listing itself
  }
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

Error Registry::Register(std::shared_ptr<Collector> collector) {
  auto names = collector->Names();
  std::lock_guard lock(mu_);
  std::set<std::string> taken;
  for (const auto& c : collectors_) {
    if (c == collector) return {};  // registering the same collector again changes nothing
    // Names() is called while mu_ is held, so an implementation must not call back into this
    // registry.
    for (auto& n : c->Names()) taken.insert(n);
  }
  for (const auto& n : names) {
    if (!ValidName(n, true)) return Error::Format("\"{}\" is not a valid metric name", n);
    if (taken.contains(n)) return Error::New("duplicate metrics collector registration attempted");
  }
  // Reached only after every name has passed, so a refused collector leaves the registry
  // unchanged.
  collectors_.push_back(std::move(collector));
  return {};
}

bool Registry::Unregister(const std::shared_ptr<Collector>& collector) {
  std::lock_guard lock(mu_);
  auto it = std::find(collectors_.begin(), collectors_.end(), collector);
  if (it == collectors_.end()) return false;
  collectors_.erase(it);
  return true;
}

std::vector<MetricFamily> Registry::Gather() const {
  // Copying the pointers lets the collectors run without the registry lock, so a slow one does not
  // hold up Register. The copies also keep a collector alive if it is unregistered during the
  // scrape.
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  std::vector<MetricFamily> out;
  for (const auto& c : collectors)
    for (auto& f : c->Collect())
      if (!f.samples.empty()) out.push_back(std::move(f));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::string Registry::Expose() const { return Render(Gather()); }

std::string Render(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    out += "# HELP " + f.name + " ";
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE " + f.name + " " + f.type + "\n";
    // A histogram sample comes out as name_bucket{request="x",le="5"} 3; a sample without labels
    // has no braces.
    for (const auto& s : f.samples) {
      out += f.name;
      out += s.suffix;
      if (!s.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i) out += ',';
          out += s.labels[i].first + "=\"";
          AppendEscaped(out, s.labels[i].second, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += FormatValue(s.value);
      out += '\n';
    }
  }
  return out;
}

Registry& DefaultRegistry() {
  // The initialiser runs once even when several threads arrive first together, so every caller
  // sees the process collector already registered.
  static Registry* registry = [] {
    auto* r = new Registry();  // lives for the process; scraped until exit
    (void)r->Register(NewProcessCollector());  // the first collector of an empty registry: no name to clash with
    return r;
  }();
  return *registry;
}

}  // namespace castrel::metrics
