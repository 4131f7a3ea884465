#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "base/text.h"
#include "base/uuid.h"

namespace castrel {
namespace {

using Tree = nlohmann::json;  // scalars are kept as their text; map keys lower-cased

// A plain `<<` key (a quoted "<<" is an ordinary key) merges the map it
// names, or each map of a list, into the map that holds it.
bool IsMergeKey(const YAML::Node& key) { return key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<"; }

// A configuration file is small: these bounds only stop hostile alias
// graphs (an alias inside the node it names, or aliases of aliases that
// expand exponentially) from running the loader out of stack or memory.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxNodes = 100'000;

// The walk of one document: the maps and lists being converted (innermost
// last) and the nodes made so far, aliased nodes counted each time.
struct Walk {
  std::vector<YAML::Node> open;
  std::size_t nodes = 0;
};

Result<Tree> FromYaml(const YAML::Node& node, Walk& walk);

// Adds the merged maps' members that the map does not have yet: its own keys
// win, and of a list of maps an earlier one wins over a later one.
Error MergeInto(Tree& map, const YAML::Node& merged, Walk& walk) {
  std::vector<YAML::Node> sources;
  if (merged.IsMap()) sources.push_back(merged);
  for (const auto& item : merged.IsSequence() ? merged : YAML::Node()) sources.push_back(item);
  const bool all_maps = !sources.empty() && std::all_of(sources.begin(), sources.end(), [](const YAML::Node& n) {
    return n.IsMap();
  });
  if (!all_maps)
    return Error::Format("line {}: the merge key \"<<\" takes a map or a list of maps", merged.Mark().line + 1);
  for (const auto& source : sources) {
    auto members = FromYaml(source, walk);
    if (!members) return members.error();
    for (auto& [key, value] : members->items())
      if (!map.contains(key)) map[key] = std::move(value);
  }
  return {};
}

Result<Tree> FromYaml(const YAML::Node& node, Walk& walk) {
  if (++walk.nodes > kMaxNodes)
    return Failf("line {}: aliases expand the document past {} nodes", node.Mark().line + 1, kMaxNodes);
  const bool nested = node.IsMap() || node.IsSequence();
  if (nested) {
    for (const auto& open : walk.open)
      if (open.is(node)) return Failf("line {}: an alias refers to a node that contains it", node.Mark().line + 1);
    if (walk.open.size() >= kMaxDepth)
      return Failf("line {}: nested deeper than {} levels", node.Mark().line + 1, kMaxDepth);
    walk.open.push_back(node);
  }
  auto result = [&]() -> Result<Tree> {
    switch (node.Type()) {
      case YAML::NodeType::Map: {
        Tree t = Tree::object();
        std::vector<YAML::Node> merges;
        for (const auto& kv : node) {
          if (IsMergeKey(kv.first)) {
            merges.push_back(kv.second);
            continue;
          }
          auto child = FromYaml(kv.second, walk);
          if (!child) return child;
          t[AsciiLower(kv.first.as<std::string>())] = std::move(*child);
        }
        for (const auto& m : merges)
          if (Error err = MergeInto(t, m, walk)) return Fail(err);
        return t;
      }
      case YAML::NodeType::Sequence: {
        Tree t = Tree::array();
        for (const auto& item : node) {
          auto child = FromYaml(item, walk);
          if (!child) return child;
          t.push_back(std::move(*child));
        }
        return t;
      }
      case YAML::NodeType::Scalar:
        return Tree(node.Scalar());
      default:
        return Tree(nullptr);
    }
  }();
  if (nested) walk.open.pop_back();
  return result;
}

// Replaces every leaf the file has with a non-empty environment variable
// named after the leaf's full path.
void ApplyEnvironment(Tree& node, const std::string& path) {
  if (node.is_object()) {
    for (auto& [key, child] : node.items())
      ApplyEnvironment(child, path.empty() ? key : path + "." + key);
    return;
  }
  std::string name = AsciiUpper(path);
  for (auto& c : name)
    if (c == '.') c = '_';
  if (const char* v = std::getenv(name.c_str()); v && *v) node = std::string(v);
}

// Decodes tree values into the record, keeping the first conversion failure.
class Decoder {
 public:
  Error err;
  std::set<const Tree*> read;            // every node the record asked for
  std::vector<std::string> unitless;     // "path=value" of durations without a unit

  const Tree* Child(const Tree* node, std::string_view key) {
    if (!node || !node->is_object()) return nullptr;
    auto it = node->find(AsciiLower(key));
    if (it == node->end()) return nullptr;
    read.insert(&*it);
    return it->is_null() ? nullptr : &*it;
  }

  void Str(const Tree* n, std::string_view key, std::string& out, const std::string& path) {
    const Tree* v = Child(n, key);
    if (!v) return;
    if (v->is_string()) out = v->get<std::string>();
    else Bad(path, key, "string");
  }

  void Bool(const Tree* n, std::string_view key, bool& out, const std::string& path) {
    const Tree* v = Child(n, key);
    if (!v) return;
    std::string s = v->is_string() ? AsciiLower(v->get<std::string>()) : "";
    if (s == "true" || s == "1" || s == "t" || s == "yes" || s == "on") out = true;
    else if (s == "false" || s == "0" || s == "f" || s == "no" || s == "off" || s.empty()) out = false;
    else Bad(path, key, "bool", v);
  }

  template <typename Int>
  void Integer(const Tree* n, std::string_view key, Int& out, const std::string& path) {
    const Tree* v = Child(n, key);
    if (!v) return;
    if (!v->is_string()) return Bad(path, key, "int");
    const std::string s = v->get<std::string>();
    if (s.empty()) { out = 0; return; }
    errno = 0;
    char* end = nullptr;
    long long x = std::strtoll(s.c_str(), &end, 0);
    if (errno || *end || x < static_cast<long long>(std::numeric_limits<Int>::min()) ||
        x > static_cast<long long>(std::numeric_limits<Int>::max()))
      return Bad(path, key, "int", v);
    out = static_cast<Int>(x);
  }

  void Real(const Tree* n, std::string_view key, double& out, const std::string& path) {
    const Tree* v = Child(n, key);
    if (!v) return;
    const std::string s = v->is_string() ? v->get<std::string>() : "";
    char* end = nullptr;
    double x = std::strtod(s.c_str(), &end);
    if (s.empty() || *end) return Bad(path, key, "float", v);
    out = x;
  }

  void Dur(const Tree* n, std::string_view key, Duration& out, const std::string& path) {
    const Tree* v = Child(n, key);
    if (!v) return;
    auto d = v->is_string() ? ParseDuration(v->get<std::string>()) : Failf("not a duration");
    if (!d) return Bad(path, key, "time.Duration", v);
    // A bare number is nanoseconds, which is almost never what was meant.
    const std::string text = v->get<std::string>();
    if (d->count() != 0 && text.find_first_not_of("+-0123456789") == std::string::npos)
      unitless.push_back(Join(path, key) + "=" + text);
    out = *d;
  }

  void List(const Tree* n, std::string_view key, std::vector<std::string>& out, const std::string& path) {
    const Tree* v = Child(n, key);
    if (!v) return;
    out.clear();
    if (v->is_array()) {
      for (const auto& item : *v) {
        if (!item.is_string()) return Bad(path, key, "[]string");
        out.push_back(item.get<std::string>());
      }
    } else if (v->is_string()) {
      // Comma-separated text, as environment overrides give lists.
      std::string s = v->get<std::string>();
      if (s.empty()) return;
      std::stringstream ss(s);
      std::string part;
      while (std::getline(ss, part, ',')) out.push_back(part);
    } else {
      Bad(path, key, "[]string");
    }
  }

  template <typename T, typename Fn>
  void Map(const Tree* n, std::string_view key, std::map<std::string, T>& out, const std::string& path, Fn each) {
    const Tree* v = Child(n, key);
    if (!v) return;
    if (!v->is_object()) return Bad(path, key, "map");
    for (const auto& [k, child] : v->items()) {
      read.insert(&child);
      each(&child, out[k], Join(Join(path, key), k));
    }
  }

  static std::string Join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + AsciiLower(key);
  }

 private:
  void Bad(const std::string& path, std::string_view key, std::string_view type, const Tree* v = nullptr) {
    if (err) return;
    // The file's bytes need not be UTF-8; dump() would throw on them.
    std::string shown =
        v && v->is_string() ? v->get<std::string>() : (v ? v->dump(-1, ' ', false, Tree::error_handler_t::replace) : "");
    err = Error::Format("cannot parse '{}' as {}: \"{}\"", Join(path, key), type, shown);
  }
};

void DecodeResolution(Decoder& d, const Tree* n, Resolution& r, const std::string& p) {
  d.Integer(n, "resolution_width", r.width, p);
  d.Integer(n, "resolution_height", r.height, p);
  d.Integer(n, "resolution_bandwidth", r.bandwidth, p);
  d.Str(n, "resolution_max_rate", r.max_rate, p);
  d.Str(n, "resolution_bufsize", r.bufsize, p);
}

void Decode(Decoder& d, const Tree& root, Config& cfg) {
  const Tree* logging = d.Child(&root, "logging");
  auto& l = cfg.logging;
  d.Str(logging, "level", l.level, "logging");
  d.Str(logging, "encoding", l.encoding, "logging");
  d.Bool(logging, "development", l.development, "logging");
  d.Bool(logging, "disableCaller", l.disable_caller, "logging");
  d.Bool(logging, "disableStacktrace", l.disable_stacktrace, "logging");
  d.Str(logging, "requestIDFieldName", l.request_id_field_name, "logging");
  d.Bool(d.Child(logging, "writeToFile"), "isEnabled", l.write_to_file_enabled, "logging.writetofile");
  d.Str(d.Child(logging, "writeToFile"), "path", l.write_to_file_path, "logging.writetofile");
  d.Str(logging, "applicationName", l.application_name, "logging");

  const Tree* http = d.Child(d.Child(&root, "listen"), "http");
  d.Integer(http, "port", cfg.listen.http_port, "listen.http");
  d.List(d.Child(http, "security"), "corsAllowOrigin", cfg.listen.cors_allow_origin, "listen.http.security");
  d.Dur(http, "readTimeout", cfg.listen.read_timeout, "listen.http");
  d.Dur(http, "idleTimeout", cfg.listen.idle_timeout, "listen.http");

  const Tree* infra = d.Child(&root, "infrastructure");
  d.Map(infra, "s3", cfg.infrastructure.s3, "infrastructure", [&](const Tree* n, S3Config& s, const std::string& p) {
    d.Str(n, "host", s.host, p);
    d.Str(n, "accessKey", s.access_key, p);
    d.Str(n, "secretKey", s.secret_key, p);
    d.Str(n, "bucketName", s.bucket_name, p);
    d.Bool(n, "useSSL", s.use_ssl, p);
    d.Bool(n, "insecureSkipVerify", s.insecure_skip_verify, p);
    d.Integer(n, "multipartThreshold", s.multipart_threshold, p);
  });
  d.Map(infra, "kafka", cfg.infrastructure.kafka, "infrastructure", [&](const Tree* n, KafkaConfig& k, const std::string& p) {
    d.List(n, "hosts", k.hosts, p);
    const Tree* ssl = d.Child(n, "ssl");
    d.Bool(ssl, "isEnabled", k.ssl_enabled, p + ".ssl");
    d.Str(ssl, "caCertLocation", k.ssl_ca_cert_location, p + ".ssl");
    d.Bool(ssl, "insecureSkipVerify", k.ssl_insecure_skip_verify, p + ".ssl");
    const Tree* sasl = d.Child(n, "sasl");
    d.Bool(sasl, "isEnabled", k.sasl_enabled, p + ".sasl");
    d.Str(sasl, "userName", k.sasl_user_name, p + ".sasl");
    d.Str(sasl, "password", k.sasl_password, p + ".sasl");
    d.Bool(sasl, "allowPlaintext", k.sasl_allow_plaintext, p + ".sasl");
    d.Bool(n, "isLoggerEnabled", k.is_logger_enabled, p);
    d.Map(n, "topics", k.topics, p, [&](const Tree* t, KafkaTopicConfig& tc, const std::string& tp) {
      d.Str(t, "topicName", tc.topic_name, tp);
      const Tree* w = d.Child(t, "writer");
      d.Integer(w, "batchSize", tc.writer_batch_size, tp + ".writer");
      d.Dur(w, "timeout", tc.writer_timeout, tp + ".writer");
      const Tree* r = d.Child(t, "reader");
      d.Str(r, "groupName", tc.reader_group_name, tp + ".reader");
      d.Dur(r, "dialTimeout", tc.reader_dial_timeout, tp + ".reader");
      d.Dur(r, "maxWait", tc.reader_max_wait, tp + ".reader");
      d.Dur(r, "commitInterval", tc.reader_commit_interval, tp + ".reader");
      d.Dur(r, "commitTimeout", tc.reader_commit_timeout, tp + ".reader");
      d.Dur(r, "handleTimeout", tc.reader_handle_timeout, tp + ".reader");
    });
  });
  d.Map(infra, "tracing", cfg.infrastructure.tracing, "infrastructure", [&](const Tree* n, TracingConfig& t, const std::string& p) {
    d.Bool(n, "isEnabled", t.is_enabled, p);
    d.Str(n, "host", t.host, p);
    d.Str(n, "applicationName", t.application_name, p);
    d.Real(n, "samplerTraceIDRatioBased", t.sampler_trace_id_ratio_based, p);
  });

  d.Map(d.Child(&root, "services"), "grpc", cfg.services.grpc, "services", [&](const Tree* n, GRPCClient& g, const std::string& p) {
    d.Bool(n, "isMock", g.is_mock, p);
    d.List(n, "hosts", g.hosts, p);
    d.Dur(n, "requestTimeOut", g.request_time_out, p);
    d.Dur(n, "connectTimeOut", g.connect_time_out, p);
    d.Dur(n, "keepAliveTime", g.keep_alive_time, p);
    const Tree* c = d.Child(n, "connections");
    d.Integer(c, "minOpenConns", g.min_open_conns, p + ".connections");
    d.Integer(c, "maxOpenConns", g.max_open_conns, p + ".connections");
    d.Dur(c, "connMaxLifetime", g.conn_max_lifetime, p + ".connections");
    d.Dur(c, "connMaxIdleTime", g.conn_max_idle_time, p + ".connections");
    const Tree* ssl = d.Child(n, "ssl");
    d.Bool(ssl, "isEnabled", g.ssl_enabled, p + ".ssl");
    d.Bool(d.Child(ssl, "server"), "insecureSkipVerify", g.ssl_server_insecure_skip_verify, p + ".ssl.server");
    d.Str(d.Child(ssl, "server"), "caCert", g.ssl_server_ca_cert, p + ".ssl.server");
    d.Str(d.Child(ssl, "client"), "privateKey", g.ssl_client_private_key, p + ".ssl.client");
    d.Str(d.Child(ssl, "client"), "cert", g.ssl_client_cert, p + ".ssl.client");
  });

  const Tree* app = d.Child(&root, "application");
  auto& a = cfg.application;
  const std::string ap = "application";
  d.Integer(app, "max_tasks_processing_count", a.max_tasks_processing_count, ap);
  d.Integer(app, "max_threads_count", a.max_threads_count, ap);
  d.Dur(app, "scanning_for_new_tasks_time", a.scanning_for_new_tasks_time, ap);
  d.Dur(app, "task_expiration_time", a.task_expiration_time, ap);
  d.Dur(app, "subtitles_check_period", a.subtitles_check_period, ap);
  d.Integer(app, "blur_hash_x_component", a.blur_hash_x_component, ap);
  d.Integer(app, "blur_hash_y_component", a.blur_hash_y_component, ap);
  d.Str(app, "organization", a.organization, ap);
  d.Str(app, "hls_delivery_domain", a.hls_delivery_domain, ap);
  d.Bool(app, "should_encrypt", a.should_encrypt, ap);
  d.Bool(app, "speech_to_text_enabled", a.speech_to_text_enabled, ap);
  d.Str(app, "speech_to_text_type", a.speech_to_text_type, ap);
  d.Bool(app, "speech_to_text_summarization_enabled", a.speech_to_text_summarization_enabled, ap);
  d.Bool(app, "speech_to_text_dlp_inspection_enabled", a.speech_to_text_dlp_inspection_enabled, ap);
  d.Str(app, "working_directory", a.working_directory, ap);
  d.Bool(app, "allow_parallel_upload", a.allow_parallel_upload, ap);
  d.Str(app, "kelvo_address", a.kelvo_address, ap);
  d.Str(app, "records_s3_id", a.records_s3_id, ap);
  d.Integer(app, "save_attempts", a.save_attempts, ap);
  const Tree* res = d.Child(app, "resolutions");
  const std::string rp = "application.resolutions";
  DecodeResolution(d, d.Child(res, "resolution_360_p"), a.resolutions.resolution_360_p, rp + ".resolution_360_p");
  DecodeResolution(d, d.Child(res, "resolution_480_p"), a.resolutions.resolution_480_p, rp + ".resolution_480_p");
  DecodeResolution(d, d.Child(res, "resolution_720_p"), a.resolutions.resolution_720_p, rp + ".resolution_720_p");
  DecodeResolution(d, d.Child(res, "resolution_1080_p"), a.resolutions.resolution_1080_p, rp + ".resolution_1080_p");
  const Tree* ka = d.Child(app, "kafkaSSLAuth");
  d.Bool(ka, "sslAuthEnabled", a.kafka_ssl_auth.ssl_auth_enabled, ap + ".kafkasslauth");
  d.Str(ka, "sslAuthCert", a.kafka_ssl_auth.ssl_auth_cert, ap + ".kafkasslauth");
  d.Str(ka, "sslAuthPrivateKey", a.kafka_ssl_auth.ssl_auth_private_key, ap + ".kafkasslauth");
  d.Bool(ka, "sslAuthInsecureSkipVerify", a.kafka_ssl_auth.ssl_auth_insecure_skip_verify, ap + ".kafkasslauth");
  const Tree* sfp = d.Child(app, "sfp");
  const std::string sp = "application.sfp";
  d.Bool(sfp, "isEnabled", a.sfp.is_enabled, sp);
  d.Str(sfp, "upload_file_url", a.sfp.upload_file_url, sp);
  d.Str(sfp, "status_url", a.sfp.status_url, sp);
  const Tree* sfp_ssl = d.Child(sfp, "ssl");
  d.Bool(sfp_ssl, "isEnabled", a.sfp.ssl_enabled, sp + ".ssl");
  d.Str(sfp_ssl, "ca", a.sfp.ssl_ca, sp + ".ssl");
  d.Str(sfp_ssl, "cert", a.sfp.ssl_cert, sp + ".ssl");
  d.Str(sfp_ssl, "privateKey", a.sfp.ssl_private_key, sp + ".ssl");
  d.Bool(sfp_ssl, "skipVerify", a.sfp.ssl_skip_verify, sp + ".ssl");
  d.Bool(app, "is_s2t_s3_disabled", a.is_s2t_s3_disabled, ap);
  d.Str(app, "dlp_placeholder_email", a.dlp_placeholder_email, ap);
  d.Bool(app, "auto_s2t_disabled", a.auto_s2t_disabled, ap);
  d.Dur(app, "encoder_stall_timeout", a.encoder_stall_timeout, ap);
  d.Dur(app, "drain_timeout", a.drain_timeout, ap);
  d.Dur(app, "http_connect_timeout", a.http_connect_timeout, ap);
  d.Dur(app, "http_stall_timeout", a.http_stall_timeout, ap);
  d.Integer(app, "http_max_answer_bytes", a.http_max_answer_bytes, ap);
}

// Keys of the shared file layout that this worker accepts and ignores; they
// are not worth a warning. "*" stands for any one key.
constexpr std::string_view kIgnoredKeys[] = {
    "application.cleaning_time",           "application.preview_file_name",
    "listen.http.isenabled",               "listen.http.host",
    "listen.http.maxrequestprocessingtime", "listen.http.ssl",
    "listen.monitoring",                   "listen.http.security.corsmaxage",
    "listen.http.security.corsallowheaders", "infrastructure.tracing.*.port",
    "infrastructure.tracing.*.ssl",        "infrastructure.tracing.*.environment",
};

bool Ignored(std::string_view key_path) {
  auto matches = [key_path](std::string_view pattern) {
    std::string_view path = key_path;
    for (;;) {
      const size_t pe = std::min(pattern.find('.'), pattern.size()), ke = std::min(path.find('.'), path.size());
      if (pattern.substr(0, pe) != "*" && pattern.substr(0, pe) != path.substr(0, ke)) return false;
      if (pe == pattern.size() || ke == path.size()) return pe == pattern.size() && ke == path.size();
      pattern.remove_prefix(pe + 1);
      path.remove_prefix(ke + 1);
    }
  };
  return std::any_of(std::begin(kIgnoredKeys), std::end(kIgnoredKeys), matches);
}

// The keys of the file the record never asked for: a whole unknown section is
// named once, not by each of its leaves.
void CollectUnread(const Tree& node, const std::string& path, const std::set<const Tree*>& read,
                   std::vector<std::string>& out) {
  for (const auto& [key, child] : node.items()) {
    const std::string p = path.empty() ? key : path + "." + key;
    if (!read.contains(&child)) {
      if (!Ignored(p)) out.push_back(p);
    } else if (child.is_object()) {
      CollectUnread(child, p, read, out);
    }
  }
}

}  // namespace

Config New() {
  Config c;
  c.start_time = std::chrono::system_clock::now();
  c.service_id = Uuid::NewRandom().str();
  return c;
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string s(text);
  if (s.empty()) return Failf("time: invalid duration \"\"");
  // A bare number is a count of nanoseconds.
  {
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (!errno && *end == '\0') return Duration(n);
  }
  size_t i = 0;
  bool negative = false;
  if (s[i] == '-' || s[i] == '+') negative = s[i++] == '-';
  if (s.substr(i) == "0") return Duration(0);
  double total = 0;
  bool any = false;
  while (i < s.size()) {
    // Digits, at most one point, and a digit on at least one side of it.
    size_t start = i, digits = 0;
    auto skip_digits = [&] {
      for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) ++digits;
    };
    skip_digits();
    if (i < s.size() && s[i] == '.') {
      ++i;
      skip_digits();
    }
    if (digits == 0) return Failf("time: invalid duration \"{}\"", text);
    double value = std::strtod(s.substr(start, i - start).c_str(), nullptr);
    size_t ustart = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string unit = s.substr(ustart, i - ustart);
    double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else if (unit.empty()) return Failf("time: missing unit in duration \"{}\"", text);
    else return Failf("time: unknown unit \"{}\" in duration \"{}\"", unit, text);
    total += value * scale;
    any = true;
  }
  if (!any) return Failf("time: invalid duration \"{}\"", text);
  // Beyond ±292 years the count does not fit in nanoseconds.
  if (!(total < 0x1p63)) return Failf("time: invalid duration \"{}\"", text);
  auto ns = static_cast<long long>(std::llround(total));
  return Duration(negative ? -ns : ns);
}

Error ParseCommonConfig(const std::string& path, Config& cfg) {
  auto read_error = [&](const Error& cause) {
    return Error::WithCause(fmt::format("read config, file=[{}]: {}", path, cause.message()), cause);
  };
  if (path.empty()) return read_error(Error::New("Config File \"config\" Not Found in \"[]\""));
  std::ifstream in(path);
  if (!in) return read_error(Error::Format("open {}: {}", path, std::strerror(errno)));
  Tree tree;
  try {
    YAML::Node root = YAML::Load(in);
    Walk walk;
    auto converted = FromYaml(root, walk);
    if (!converted) return read_error(Error::Wrap("While parsing config", converted.error()));
    tree = std::move(*converted);
  } catch (const YAML::Exception& e) {
    return read_error(Error::Format("While parsing config: {}", e.what()));
  }
  if (tree.is_null()) tree = Tree::object();
  if (!tree.is_object()) return read_error(Error::New("While parsing config: the document is not a map"));
  ApplyEnvironment(tree, "");
  Decoder d;
  Decode(d, tree, cfg);
  cfg.notes = {};
  CollectUnread(tree, "", d.read, cfg.notes.unknown_keys);
  cfg.notes.unitless_durations = std::move(d.unitless);
  if (d.err)
    return Error::WithCause(fmt::format("unmarshal config, file=[{}]: {}", path, d.err.message()), d.err);
  return {};
}

}  // namespace castrel
