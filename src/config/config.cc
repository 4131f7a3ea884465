/*
 * Loads a YAML file into a typed configuration record by way of an intermediate tree whose scalars
 * are still text. ParseCommonConfig runs the stages in a fixed order: FromYaml builds the tree and
 * resolves merges, ApplyEnvironment overwrites leaves, Decode converts values into the record, and
 * CollectUnread names what was left over. The Decode functions walk the tree through Cursors that
 * share one Decoded, which collects the first conversion failure, the addresses of the nodes asked
 * for and the durations without a unit. Since those addresses point into the tree, it must stay
 * unchanged from Decode until CollectUnread is done.
 */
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
  // Holds only the ancestors of the node being converted, so the same anchor may be used by two
  // siblings without looking like a cycle.
  std::vector<YAML::Node> open;
  std::size_t nodes = 0;
};

// Declared ahead because the two functions recurse into each other: a map merges through
// MergeInto, which converts each source map with FromYaml.
Result<Tree> FromYaml(const YAML::Node& node, Walk& walk);

// Adds the merged maps' members that the map does not have yet: its own keys
// win, and of a list of maps an earlier one wins over a later one.
Error MergeInto(Tree& map, const YAML::Node& merged, Walk& walk) {
  // A scalar or null leaves this empty, as does an empty list, so `<<: []` is refused by the same
  // check as `<<: text`.
  std::vector<YAML::Node> sources;
  if (merged.IsMap()) sources.push_back(merged);
  for (const auto& item : merged.IsSequence() ? merged : YAML::Node()) sources.push_back(item);
  const bool all_maps = !sources.empty() && std::all_of(sources.begin(), sources.end(), [](const YAML::Node& n) {
    return n.IsMap();
  });
  if (!all_maps)
    return Error::Format("line {}: the merge key \"<<\" takes a map or a list of maps", merged.Mark().line + 1);
  for (const auto& source : sources) {
    // Going through FromYaml resolves the source's own merge keys first and keeps it under the
    // same node, depth and cycle limits. With a = {x: 1} and b = {x: 2, y: 3}, `<<: [*a, *b]` adds
    // x = 1 from a, then only y = 3 from b, because x is already there.
    auto members = FromYaml(source, walk);
    if (!members) return members.error();
    for (auto& [key, value] : members->items())
      if (!map.contains(key)) map[key] = std::move(value);
  }
  return {};
}

Result<Tree> FromYaml(const YAML::Node& node, Walk& walk) {
  // Checked before any work on the node, so the 100,001st visit fails. Mark() counts lines from
  // zero, hence the + 1 in the messages.
  if (++walk.nodes > kMaxNodes)
    return Failf("line {}: aliases expand the document past {} nodes", node.Mark().line + 1, kMaxNodes);
  const bool nested = node.IsMap() || node.IsSequence();
  if (nested) {
    // is() compares node identity, not content, so equal but separate maps may be nested in each
    // other. The scan stays short because the depth check below keeps this list at 64 entries or
    // fewer.
    for (const auto& open : walk.open)
      if (open.is(node)) return Failf("line {}: an alias refers to a node that contains it", node.Mark().line + 1);
    if (walk.open.size() >= kMaxDepth)
      return Failf("line {}: nested deeper than {} levels", node.Mark().line + 1, kMaxDepth);
    walk.open.push_back(node);
  }
  // The conversion sits in a lambda so that its early returns, failures included, still reach the
  // pop_back() below. A return straight from the function would leave this node on the stack, and
  // a later alias to it would be taken for a cycle.
  auto result = [&]() -> Result<Tree> {
    switch (node.Type()) {
      case YAML::NodeType::Map: {
        Tree t = Tree::object();
        // Merges wait until the map's own keys are all in. MergeInto only fills gaps, so this is
        // what lets own keys win even when `<<` is written first.
        std::vector<YAML::Node> merges;
        for (const auto& kv : node) {
          if (IsMergeKey(kv.first)) {
            merges.push_back(kv.second);
            continue;
          }
          auto child = FromYaml(kv.second, walk);
          if (!child) return child;
          // Keys that differ only in letter case fall together and the later one stays: `Port: 1`
          // followed by `port: 2` leaves port = 2. A key that is a map or a list makes as() throw,
          // which ParseCommonConfig catches as a YAML::Exception.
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
      // The text is kept whether or not it was quoted; the type is settled later by the Cursor
      // method that reads the key. Environment values are text too, so both take the same
      // conversions.
      case YAML::NodeType::Scalar:
        return Tree(node.Scalar());
      // A key written without a value becomes null, which Cursor::Child reports as absent.
      default:
        return Tree(nullptr);
    }
  }();
  if (nested) walk.open.pop_back();
  return result;
}

// Replaces every leaf the file has with a non-empty environment variable
// named after the leaf's full path; the names of those used go to `used`.
void ApplyEnvironment(Tree& node, const std::string& path, std::vector<std::string>& used) {
  // Only objects are descended into. A list counts as one leaf and is replaced whole by the
  // variable's text, which Cursor::List later splits at commas. A null leaf can be replaced as
  // well, so an empty `key:` in the file is enough to let a variable supply the value.
  if (node.is_object()) {
    for (auto& [key, child] : node.items())
      ApplyEnvironment(child, path.empty() ? key : path + "." + key, used);
    return;
  }
  // The path listen.http.port becomes LISTEN_HTTP_PORT. Underscores already in a key stay as they
  // are.
  std::string name = AsciiUpper(path);
  for (auto& c : name)
    if (c == '.') c = '_';
  if (const char* v = std::getenv(name.c_str()); v && *v) {
    node = std::string(v);
    used.push_back(name);
  }
}

// What one decoding pass gathers: the first conversion failure, every node
// the record asked for and the durations given without a unit.
struct Decoded {
  // Later failures are dropped, so the order of the Decode calls decides which one is reported.
  Error err;
  // Addresses of nodes inside the tree, not copies. Moving the tree's nodes or changing its maps
  // would make them useless for CollectUnread.
  std::set<const Tree*> read;
  std::vector<std::string> unitless;  // "path=value"
};

// A section of the tree with its full dotted path (keys in lower case). The
// readers take a key below the section and convert its value into the
// record; an error text or note names the key by the cursor's path, so no
// path is ever written beside a key. An absent section reads as empty.
class Cursor {
 public:
  Cursor(Decoded& out, const Tree* node, std::string path) : out_(out), node_(node), path_(std::move(path)) {}

  // Asking for a section marks its key as read, but not the keys below it, so unknown keys inside
  // it are still found. An absent section gives a null node, and the readers of such a cursor
  // leave their outputs alone.
  Cursor Section(std::string_view key) const { return Cursor(out_, Child(key), Join(key)); }

  // As in the other readers, an absent or null key leaves `out` untouched, which is how the
  // initial values in the record act as defaults. An empty string is a value and does overwrite.
  void Str(std::string_view key, std::string& out) const {
    const Tree* v = Child(key);
    if (!v) return;
    if (v->is_string()) out = v->get<std::string>();
    else Bad(key, "string");
  }

  // Letter case is ignored, so "Yes" and "ON" are true. Empty text is false and replaces a default
  // of true.
  void Bool(std::string_view key, bool& out) const {
    const Tree* v = Child(key);
    if (!v) return;
    std::string s = v->is_string() ? AsciiLower(v->get<std::string>()) : "";
    if (s == "true" || s == "1" || s == "t" || s == "yes" || s == "on") out = true;
    else if (s == "false" || s == "0" || s == "f" || s == "no" || s == "off" || s.empty()) out = false;
    else Bad(key, "bool", v);
  }

  // The accepted range comes from the field's type: "70000" fits an int but is refused for the
  // 16-bit port. Both limits are cast to long long, so this works for types whose whole range fits
  // there; an unsigned 64-bit field would have its maximum turned into -1 and refuse valid values.
  template <typename Int>
  void Integer(std::string_view key, Int& out) const {
    const Tree* v = Child(key);
    if (!v) return;
    if (!v->is_string()) return Bad(key, "int");
    const std::string s = v->get<std::string>();
    // Empty text sets zero even where the record starts with another value, unlike an absent key.
    if (s.empty()) { out = 0; return; }
    // strtoll reports overflow only by setting errno and does not clear it on success, so a stale
    // value would fail a good number.
    errno = 0;
    char* end = nullptr;
    // Base 0 follows the C prefixes: "0x1F" is 31 and "010" is 8, not 10.
    long long x = std::strtoll(s.c_str(), &end, 0);
    // A character left at `end` means trailing text, so "12abc" is refused, and so is text with no
    // number at all, where `end` stays at its start.
    if (errno || *end || x < static_cast<long long>(std::numeric_limits<Int>::min()) ||
        x > static_cast<long long>(std::numeric_limits<Int>::max()))
      return Bad(key, "int", v);
    out = static_cast<Int>(x);
  }

  void Real(std::string_view key, double& out) const {
    const Tree* v = Child(key);
    if (!v) return;
    const std::string s = v->is_string() ? v->get<std::string>() : "";
    char* end = nullptr;
    double x = std::strtod(s.c_str(), &end);
    // Empty text is an error here, whereas Integer takes it as 0. A list or map arrives as empty
    // text and is refused the same way.
    if (s.empty() || *end) return Bad(key, "float", v);
    out = x;
  }

  void Dur(std::string_view key, Duration& out) const {
    const Tree* v = Child(key);
    if (!v) return;
    auto d = v->is_string() ? ParseDuration(v->get<std::string>()) : Failf("not a duration");
    // A value that is not a string has always failed by this point, so reading it as a string
    // below cannot throw.
    if (!d) return Bad(key, "time.Duration", v);
    // A bare number is nanoseconds, which is almost never what was meant.
    const std::string text = v->get<std::string>();
    // ParseDuration has already accepted the text, so one made of digits and signs alone must be a
    // bare number. "500" is noted, "500ms" is not, and "0" is not because zero means the same in
    // every unit.
    if (d->count() != 0 && text.find_first_not_of("+-0123456789") == std::string::npos)
      out_.unitless.push_back(Join(key) + "=" + text);
    out = *d;
  }

  void List(std::string_view key, std::vector<std::string>& out) const {
    const Tree* v = Child(key);
    if (!v) return;
    // A configured list replaces the earlier contents instead of adding to them. Clearing comes
    // after the absent check, so a missing key keeps what was there.
    out.clear();
    if (v->is_array()) {
      for (const auto& item : *v) {
        if (!item.is_string()) return Bad(key, "[]string");
        out.push_back(item.get<std::string>());
      }
    } else if (v->is_string()) {
      // Comma-separated text, as environment overrides give lists.
      std::string s = v->get<std::string>();
      if (s.empty()) return;
      // Parts are not trimmed: "a, b" gives "a" and " b". A doubled comma gives an empty item,
      // while a trailing one adds nothing.
      std::stringstream ss(s);
      std::string part;
      while (std::getline(ss, part, ',')) out.push_back(part);
    } else {
      Bad(key, "[]string");
    }
  }

  // A map of named entries, each decoded by `each` at its own cursor.
  template <typename T>
  void Map(std::string_view key, std::map<std::string, T>& out, void (*each)(const Cursor&, T&)) const {
    const Tree* v = Child(key);
    if (!v) return;
    if (!v->is_object()) return Bad(key, "map");
    // Exists only to build the path of each entry with Join.
    const Cursor entries = Cursor(out_, v, Join(key));
    // Entry names were lower-cased with the other keys, so the record must be searched with
    // lower-case names. An entry with no value still creates a default one in `out`.
    for (const auto& [name, child] : v->items()) {
      // Entries are reached without Child, so they must be marked here; otherwise CollectUnread
      // would report every named entry as unknown.
      out_.read.insert(&child);
      each(Cursor(out_, &child, entries.Join(name)), out[name]);
    }
  }

 private:
  const Tree* Child(std::string_view key) const {
    if (!node_ || !node_->is_object()) return nullptr;
    // Tree keys are in lower case, so the key is lowered before the search. This lets callers
    // write "readTimeout" as it looks in the file.
    auto it = node_->find(AsciiLower(key));
    if (it == node_->end()) return nullptr;
    // Marked before the null check: a key present without a value is known to the worker and must
    // not be reported as unknown, though it reads as absent.
    out_.read.insert(&*it);
    return it->is_null() ? nullptr : &*it;
  }

  std::string Join(std::string_view key) const {
    return path_.empty() ? AsciiLower(key) : path_ + "." + AsciiLower(key);
  }

  void Bad(std::string_view key, std::string_view type, const Tree* v = nullptr) const {
    // Decoding goes on after a failure, so the marks and the unitless notes are still complete;
    // only the first error is kept.
    if (out_.err) return;
    // The file's bytes need not be UTF-8; dump() would throw on them.
    std::string shown =
        v && v->is_string() ? v->get<std::string>() : (v ? v->dump(-1, ' ', false, Tree::error_handler_t::replace) : "");
    // A port of 70000 reads: cannot parse 'listen.http.port' as int: "70000".
    out_.err = Error::Format("cannot parse '{}' as {}: \"{}\"", Join(key), type, shown);
  }

  // Shared by every cursor derived from the first one, and must outlive them all.
  Decoded& out_;
  const Tree* node_;  // null when the section is absent
  std::string path_;
};

// One function per section, each reading its keys in the order the first
// failure is looked for.

void DecodeLogging(const Cursor& c, LoggingConfig& l) {
  c.Str("level", l.level);
  c.Str("encoding", l.encoding);
  c.Bool("development", l.development);
  c.Bool("disableCaller", l.disable_caller);
  c.Bool("disableStacktrace", l.disable_stacktrace);
  c.Str("requestIDFieldName", l.request_id_field_name);
  const Cursor file = c.Section("writeToFile");
  file.Bool("isEnabled", l.write_to_file_enabled);
  file.Str("path", l.write_to_file_path);
  c.Str("applicationName", l.application_name);
}

void DecodeListenHttp(const Cursor& c, ListenConfig& l) {
  // The field is an unsigned 16-bit number, so Integer accepts 0 to 65535 and refuses "-1".
  c.Integer("port", l.http_port);
  c.Section("security").List("corsAllowOrigin", l.cors_allow_origin);
  c.Dur("readTimeout", l.read_timeout);
  c.Dur("idleTimeout", l.idle_timeout);
  c.Integer("maxConnections", l.max_connections);
  c.Integer("maxConnectionsPerAddress", l.max_connections_per_address);
  c.Integer("reservedDescriptors", l.reserved_descriptors);
}

// Passed to Cursor::Map as a plain function pointer and called once per named entry, so its
// signature must stay (const Cursor&, T&). The same holds for the Kafka, topic, tracing and gRPC
// functions.
void DecodeS3(const Cursor& c, S3Config& s) {
  c.Str("host", s.host);
  c.Str("accessKey", s.access_key);
  c.Str("secretKey", s.secret_key);
  c.Str("bucketName", s.bucket_name);
  c.Bool("useSSL", s.use_ssl);
  c.Bool("insecureSkipVerify", s.insecure_skip_verify);
  c.Integer("multipartThreshold", s.multipart_threshold);
}

void DecodeKafkaTopic(const Cursor& c, KafkaTopicConfig& t) {
  c.Str("topicName", t.topic_name);
  const Cursor w = c.Section("writer");
  w.Integer("batchSize", t.writer_batch_size);
  w.Dur("timeout", t.writer_timeout);
  const Cursor r = c.Section("reader");
  r.Str("groupName", t.reader_group_name);
  r.Dur("dialTimeout", t.reader_dial_timeout);
  r.Dur("maxWait", t.reader_max_wait);
  r.Dur("commitInterval", t.reader_commit_interval);
  r.Dur("commitTimeout", t.reader_commit_timeout);
  r.Dur("handleTimeout", t.reader_handle_timeout);
  r.Dur("sessionTimeout", t.reader_session_timeout);
}

void DecodeKafka(const Cursor& c, KafkaConfig& k) {
  c.List("hosts", k.hosts);
  const Cursor ssl = c.Section("ssl");
  ssl.Bool("isEnabled", k.ssl_enabled);
  ssl.Str("caCertLocation", k.ssl_ca_cert_location);
  ssl.Bool("insecureSkipVerify", k.ssl_insecure_skip_verify);
  const Cursor sasl = c.Section("sasl");
  sasl.Bool("isEnabled", k.sasl_enabled);
  sasl.Str("userName", k.sasl_user_name);
  sasl.Str("password", k.sasl_password);
  sasl.Bool("allowPlaintext", k.sasl_allow_plaintext);
  c.Bool("isLoggerEnabled", k.is_logger_enabled);
  // A Map inside a Map: paths grow to the form
  // infrastructure.kafka.<name>.topics.<topic>.writer.batchsize, with both names taken from the
  // file.
  c.Map("topics", k.topics, DecodeKafkaTopic);
}

void DecodeTracing(const Cursor& c, TracingConfig& t) {
  c.Bool("isEnabled", t.is_enabled);
  c.Str("host", t.host);
  c.Str("applicationName", t.application_name);
  c.Real("samplerTraceIDRatioBased", t.sampler_trace_id_ratio_based);
}

void DecodeGrpcClient(const Cursor& c, GRPCClient& g) {
  c.Bool("isMock", g.is_mock);
  c.List("hosts", g.hosts);
  c.Dur("requestTimeOut", g.request_time_out);
  c.Dur("connectTimeOut", g.connect_time_out);
  // An absent key keeps the record's five minutes, while "0" replaces them with zero.
  c.Dur("keepAliveTime", g.keep_alive_time);
  const Cursor conns = c.Section("connections");
  conns.Integer("minOpenConns", g.min_open_conns);
  conns.Integer("maxOpenConns", g.max_open_conns);
  conns.Dur("connMaxLifetime", g.conn_max_lifetime);
  conns.Dur("connMaxIdleTime", g.conn_max_idle_time);
  const Cursor ssl = c.Section("ssl");
  ssl.Bool("isEnabled", g.ssl_enabled);
  // Building the same section cursor twice does no harm: it copies only a pointer and a path, and
  // marking a node as read again changes nothing.
  ssl.Section("server").Bool("insecureSkipVerify", g.ssl_server_insecure_skip_verify);
  ssl.Section("server").Str("caCert", g.ssl_server_ca_cert);
  ssl.Section("client").Str("privateKey", g.ssl_client_private_key);
  ssl.Section("client").Str("cert", g.ssl_client_cert);
}

// Fills only the public fields; the profile's name was set when the ladder was built and cannot
// come from the file.
void DecodeResolution(const Cursor& c, Resolution& r) {
  c.Integer("resolution_width", r.width);
  c.Integer("resolution_height", r.height);
  c.Integer("resolution_bandwidth", r.bandwidth);
  c.Str("resolution_max_rate", r.max_rate);
  c.Str("resolution_bufsize", r.bufsize);
}

// Indexes the ladder without a bounds check, relying on the Resolutions constructor to have made
// one entry per profile. A profile missing from the file keeps its zeros.
void DecodeResolutions(const Cursor& c, Resolutions& r) {
  // The ladder Resolutions() made: one profile per entry, in its order.
  for (std::size_t i = 0; i < std::size(kRenditionProfiles); ++i)
    DecodeResolution(c.Section(kRenditionProfiles[i].key), r.ladder[i]);
}

void DecodeKafkaSslAuth(const Cursor& c, KafkaSSLAuth& k) {
  c.Bool("sslAuthEnabled", k.ssl_auth_enabled);
  c.Str("sslAuthCert", k.ssl_auth_cert);
  c.Str("sslAuthPrivateKey", k.ssl_auth_private_key);
  c.Bool("sslAuthInsecureSkipVerify", k.ssl_auth_insecure_skip_verify);
}

void DecodeSfp(const Cursor& c, SfpConfig& s) {
  c.Bool("isEnabled", s.is_enabled);
  c.Str("upload_file_url", s.upload_file_url);
  c.Str("status_url", s.status_url);
  const Cursor ssl = c.Section("ssl");
  ssl.Bool("isEnabled", s.ssl_enabled);
  ssl.Str("ca", s.ssl_ca);
  ssl.Str("cert", s.ssl_cert);
  ssl.Str("privateKey", s.ssl_private_key);
  ssl.Bool("skipVerify", s.ssl_skip_verify);
}

void DecodeApplication(const Cursor& c, Application& a) {
  c.Integer("max_tasks_processing_count", a.max_tasks_processing_count);
  c.Integer("max_threads_count", a.max_threads_count);
  c.Dur("scanning_for_new_tasks_time", a.scanning_for_new_tasks_time);
  c.Dur("task_expiration_time", a.task_expiration_time);
  c.Dur("subtitles_check_period", a.subtitles_check_period);
  c.Integer("blur_hash_x_component", a.blur_hash_x_component);
  c.Integer("blur_hash_y_component", a.blur_hash_y_component);
  c.Str("organization", a.organization);
  c.Str("hls_delivery_domain", a.hls_delivery_domain);
  c.Bool("should_encrypt", a.should_encrypt);
  c.Bool("speech_to_text_enabled", a.speech_to_text_enabled);
  c.Str("speech_to_text_type", a.speech_to_text_type);
  c.Bool("speech_to_text_summarization_enabled", a.speech_to_text_summarization_enabled);
  c.Bool("speech_to_text_dlp_inspection_enabled", a.speech_to_text_dlp_inspection_enabled);
  c.Str("working_directory", a.working_directory);
  c.Bool("working_directory_exclusive", a.working_directory_exclusive);
  c.Bool("allow_parallel_upload", a.allow_parallel_upload);
  c.Str("kelvo_address", a.kelvo_address);
  c.Str("records_s3_id", a.records_s3_id);
  c.Integer("save_attempts", a.save_attempts);
  DecodeResolutions(c.Section("resolutions"), a.resolutions);
  DecodeKafkaSslAuth(c.Section("kafkaSSLAuth"), a.kafka_ssl_auth);
  DecodeSfp(c.Section("sfp"), a.sfp);
  c.Bool("is_s2t_s3_disabled", a.is_s2t_s3_disabled);
  c.Str("dlp_placeholder_email", a.dlp_placeholder_email);
  c.Bool("auto_s2t_disabled", a.auto_s2t_disabled);
  // The record gives this ten minutes, which stand if the key is missing; an explicit "0"
  // overwrites them.
  c.Dur("encoder_stall_timeout", a.encoder_stall_timeout);
  c.Dur("store_retry_time", a.store_retry_time);
  c.Dur("report_retry_time", a.report_retry_time);
  c.Dur("drain_timeout", a.drain_timeout);
  c.Dur("http_connect_timeout", a.http_connect_timeout);
  c.Dur("http_stall_timeout", a.http_stall_timeout);
  c.Integer("http_max_answer_bytes", a.http_max_answer_bytes);
  c.Integer("max_source_pixels", a.max_source_pixels);
  c.Dur("max_source_duration", a.max_source_duration);
}

void DecodeMedia(const Cursor& c, MediaConfig& m) {
  // Any text is accepted here; it is not compared with the words the record's comment lists.
  c.Str("sandbox", m.sandbox);
  c.Integer("memory_limit_mib", m.memory_limit_mib);
}

// Every section is visited whatever fails on the way. A section left out here would have its keys
// reported as unknown.
void Decode(Decoded& out, const Tree& root, Config& cfg) {
  // The empty path makes Join return the bare key, so top-level names carry no leading dot.
  const Cursor top(out, &root, "");
  DecodeLogging(top.Section("logging"), cfg.logging);
  DecodeListenHttp(top.Section("listen").Section("http"), cfg.listen);
  const Cursor infra = top.Section("infrastructure");
  infra.Map("s3", cfg.infrastructure.s3, DecodeS3);
  infra.Map("kafka", cfg.infrastructure.kafka, DecodeKafka);
  infra.Map("tracing", cfg.infrastructure.tracing, DecodeTracing);
  top.Section("services").Map("grpc", cfg.services.grpc, DecodeGrpcClient);
  DecodeApplication(top.Section("application"), cfg.application);
  DecodeMedia(top.Section("media"), cfg.media);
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

// Compares segment by segment, so infrastructure.tracing.main.port matches
// infrastructure.tracing.*.port. A pattern does not cover the keys below it, and need not:
// CollectUnread tests an unread section by its own path and never goes inside, so
// listen.monitoring silences the whole section.
bool Ignored(std::string_view key_path) {
  auto matches = [key_path](std::string_view pattern) {
    std::string_view path = key_path;
    for (;;) {
      // find() gives npos on the last segment; clamping it to the length lets the last segment be
      // cut like the others.
      const size_t pe = std::min(pattern.find('.'), pattern.size()), ke = std::min(path.find('.'), path.size());
      if (pattern.substr(0, pe) != "*" && pattern.substr(0, pe) != path.substr(0, ke)) return false;
      // Once either side is on its last segment the answer is known: a match needs both to end
      // together. Past this line both still have a dot, so removing one character more than the
      // segment stays in range.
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
  // Needs an object: ParseCommonConfig checks the root and the recursion checks each child. The
  // JSON library keeps object keys sorted, so names come out in key order at each level.
  for (const auto& [key, child] : node.items()) {
    const std::string p = path.empty() ? key : path + "." + key;
    // Looks the node up by address, which works because `child` refers to the node in the tree and
    // not to a copy.
    if (!read.contains(&child)) {
      if (!Ignored(p)) out.push_back(p);
    } else if (child.is_object()) {
      CollectUnread(child, p, read, out);
    }
  }
}

}  // namespace

Resolutions::Resolutions() {
  // First() and Rest() need at least one entry, and DecodeResolutions needs one for each profile;
  // building from the same table keeps all three in step.
  for (const auto& profile : kRenditionProfiles) ladder.emplace_back(std::string(profile.name));
}

Config New() {
  Config c;
  // Loading a file sets neither the start time nor the identifier, so both survive
  // ParseCommonConfig.
  c.start_time = std::chrono::system_clock::now();
  c.service_id = Uuid::NewRandom().str();
  return c;
}

// Tries the whole text as an integer first, then reads it as a sign followed by number and unit
// pairs.
Result<Duration> ParseDuration(std::string_view text) {
  std::string s(text);
  if (s.empty()) return Failf("time: invalid duration \"\"");
  // A bare number is a count of nanoseconds.
  {
    char* end = nullptr;
    errno = 0;
    // A number too big for 64 bits sets errno and falls through to the loop, where it fails for
    // lack of a unit.
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (!errno && *end == '\0') return Duration(n);
  }
  size_t i = 0;
  bool negative = false;
  // One sign covers the whole text: "-1h30m" is minus ninety minutes. A sign further in becomes
  // part of a unit and is refused.
  if (s[i] == '-' || s[i] == '+') negative = s[i++] == '-';
  if (s.substr(i) == "0") return Duration(0);
  double total = 0;
  bool any = false;
  // Each turn takes one number and its unit. "1h30m" adds 1 x 3600e9, then 30 x 60e9, which makes
  // 5400e9 nanoseconds.
  while (i < s.size()) {
    // Digits, at most one point, and a digit on at least one side of it.
    size_t start = i, digits = 0;
    // Counts into `digits` for both sides of the point, so ".5s" and "5.s" pass while ".s" stops
    // at the check below.
    auto skip_digits = [&] {
      for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) ++digits;
    };
    skip_digits();
    if (i < s.size() && s[i] == '.') {
      ++i;
      skip_digits();
    }
    if (digits == 0) return Failf("time: invalid duration \"{}\"", text);
    // The piece holds only digits and at most one point, so strtod never sees an exponent: in
    // "1e3s" the number is 1 and "e" is refused as a unit.
    double value = std::strtod(s.substr(start, i - start).c_str(), nullptr);
    // The unit runs up to the next digit or point, spaces included, so "1h 30m" fails on the unit
    // "h ".
    size_t ustart = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string unit = s.substr(ustart, i - ustart);
    // Nanoseconds per unit. Microseconds have three spellings: "us" and the UTF-8 forms with the
    // micro sign and with the Greek letter mu.
    double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else if (unit.empty()) return Failf("time: missing unit in duration \"{}\"", text);
    else return Failf("time: unknown unit \"{}\" in duration \"{}\"", unit, text);
    // Units may repeat and come in any order. The sum is a double, exact for whole nanoseconds up
    // to 2^53, about 104 days; longer values may be rounded slightly.
    total += value * scale;
    any = true;
  }
  // Catches text with no number and unit pair at all, such as a lone "-".
  if (!any) return Failf("time: invalid duration \"{}\"", text);
  // Beyond ±292 years the count does not fit in nanoseconds.
  if (!(total < 0x1p63)) return Failf("time: invalid duration \"{}\"", text);
  // The bound above keeps the rounded value within long long, and since it is not negative yet,
  // negating it cannot overflow. Halves round away from zero, so "1.5ns" is 2.
  auto ns = static_cast<long long>(std::llround(total));
  return Duration(negative ? -ns : ns);
}

Error ParseCommonConfig(const std::string& path, Config& cfg) {
  // Gives every failure before decoding the same prefix and keeps the cause attached; conversion
  // failures get the "unmarshal config" prefix at the end instead.
  auto read_error = [&](const Error& cause) {
    return Error::WithCause(fmt::format("read config, file=[{}]: {}", path, cause.message()), cause);
  };
  if (path.empty()) return read_error(Error::New("Config File \"config\" Not Found in \"[]\""));
  std::ifstream in(path);
  if (!in) return read_error(Error::Format("open {}: {}", path, std::strerror(errno)));
  Tree tree;
  // Covers FromYaml as well as the parse, because converting a map key to text can throw too.
  try {
    YAML::Node root = YAML::Load(in);
    Walk walk;
    auto converted = FromYaml(root, walk);
    if (!converted) return read_error(Error::Wrap("While parsing config", converted.error()));
    tree = std::move(*converted);
  } catch (const YAML::Exception& e) {
    return read_error(Error::Format("While parsing config: {}", e.what()));
  }
  // An empty file is valid: it acts as a map with no keys, so the record keeps the values it came
  // with.
  if (tree.is_null()) tree = Tree::object();
  if (!tree.is_object()) return read_error(Error::New("While parsing config: the document is not a map"));
  std::vector<std::string> overriding;
  // Runs before Decode so that overriding values pass the same conversions and range checks as
  // those in the file.
  ApplyEnvironment(tree, "", overriding);
  Decoded d;
  Decode(d, tree, cfg);
  // Clears what an earlier load into the same record may have left. The notes are filled before
  // the error is returned, so a caller has them even when decoding failed.
  cfg.notes = {};
  cfg.notes.overriding_variables = std::move(overriding);
  CollectUnread(tree, "", d.read, cfg.notes.unknown_keys);
  cfg.notes.unitless_durations = std::move(d.unitless);
  // The record is not rolled back: the fields that did convert already hold their new values when
  // this error is returned.
  if (d.err)
    return Error::WithCause(fmt::format("unmarshal config, file=[{}]: {}", path, d.err.message()), d.err);
  return {};
}

}  // namespace castrel
