// The configuration record: read once at start-up, then shared read-only by
// every component. No key has a default; a missing key reads as zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace castrel {

using Duration = std::chrono::nanoseconds;

struct LoggingConfig {
  std::string level;
  std::string encoding;
  bool development = false;
  bool disable_caller = false;
  bool disable_stacktrace = false;
  std::string request_id_field_name;
  bool write_to_file_enabled = false;
  std::string write_to_file_path;
  std::string application_name;
};

struct ListenConfig {
  std::uint16_t http_port = 0;
  std::vector<std::string> cors_allow_origin;
  // From a request's first byte to its last; and how long a connection may
  // wait for its next request. Not positive: the default.
  Duration read_timeout = std::chrono::seconds(5);
  Duration idle_timeout = std::chrono::seconds(5);
  // Connections served at once, in all and from one client address, and the
  // descriptors no client may take (tasks' children, pipes, store
  // connections). Not positive: the default.
  long long max_connections = 256;
  long long max_connections_per_address = 32;
  long long reserved_descriptors = 512;
};

struct S3Config {
  std::string host;
  std::string access_key;
  std::string secret_key;
  std::string bucket_name;
  bool use_ssl = false;
  bool insecure_skip_verify = false;
  // Files larger than this many bytes go up as multipart uploads; 0: 64 MiB.
  long long multipart_threshold = 0;
};

struct KafkaTopicConfig {
  std::string topic_name;
  int writer_batch_size = 0;
  Duration writer_timeout{};
  std::string reader_group_name;
  Duration reader_dial_timeout{};
  Duration reader_max_wait{};
  Duration reader_commit_interval{};
  Duration reader_commit_timeout{};
  Duration reader_handle_timeout{};
  // How long the group waits for a silent member before handing its
  // partitions on (a killed worker's, say); zero keeps the client's default.
  Duration reader_session_timeout{};
};

struct KafkaConfig {
  std::vector<std::string> hosts;
  bool ssl_enabled = false;
  std::string ssl_ca_cert_location;
  bool ssl_insecure_skip_verify = false;
  bool sasl_enabled = false;
  std::string sasl_user_name;
  std::string sasl_password;
  // SASL without TLS sends the password readable; start-up refuses it
  // unless this says the network is trusted.
  bool sasl_allow_plaintext = false;
  bool is_logger_enabled = false;
  std::map<std::string, KafkaTopicConfig> topics;
};

struct TracingConfig {
  bool is_enabled = false;
  std::string host;
  std::string application_name;
  double sampler_trace_id_ratio_based = 0;
};

// One entry of services.grpc.
struct GRPCClient {
  bool is_mock = false;
  std::vector<std::string> hosts;
  Duration request_time_out{};
  Duration connect_time_out{};
  int min_open_conns = 0;
  int max_open_conns = 0;
  Duration conn_max_lifetime{};
  Duration conn_max_idle_time{};
  bool ssl_enabled = false;
  bool ssl_server_insecure_skip_verify = false;
  std::string ssl_server_ca_cert;
  std::string ssl_client_private_key;
  std::string ssl_client_cert;
  // Keepalive pings on a connection with calls in flight, so a connection
  // dropped without a word is found; 5 minutes is what a server accepts by
  // default. 0 turns them off.
  Duration keep_alive_time = std::chrono::minutes(5);
};

struct InfrastructureConfig {
  std::map<std::string, S3Config> s3;
  std::map<std::string, KafkaConfig> kafka;
  std::map<std::string, TracingConfig> tracing;
};

struct ServicesConfig {
  std::map<std::string, GRPCClient> grpc;
};

// A rendition profile; Name() is fixed by the profile kind.
class Resolution {
 public:
  Resolution() = default;
  explicit Resolution(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  int Width() const { return width; }
  int Height() const { return height; }
  long long Bandwidth() const { return bandwidth; }
  const std::string& MaxRate() const { return max_rate; }
  const std::string& Bufsize() const { return bufsize; }

  int width = 0;
  int height = 0;
  long long bandwidth = 0;
  std::string max_rate;
  std::string bufsize;

 private:
  std::string name_;
};

// The rendition ladder's profiles: each one's key below `resolutions` and
// its fixed name, in publication order. A new rendition is a line here, its
// status key (domain/records.h) and its values in the configuration files.
struct RenditionProfile {
  std::string_view key;   // "resolution_360_p"
  std::string_view name;  // "360p"
};
inline constexpr RenditionProfile kRenditionProfiles[] = {{"resolution_360_p", "360p"},
                                                          {"resolution_480_p", "480p"},
                                                          {"resolution_720_p", "720p"},
                                                          {"resolution_1080_p", "1080p"}};

// The configured ladder, one profile per kRenditionProfiles entry and in its
// order. The first is built and published alone, so that a record plays
// early; the rest follow in one encoder run.
struct Resolutions {
  Resolutions();  // every profile, zero-valued

  const Resolution& First() const { return ladder.front(); }
  std::vector<Resolution> Rest() const { return {ladder.begin() + 1, ladder.end()}; }

  std::vector<Resolution> ladder;
};

struct KafkaSSLAuth {
  bool ssl_auth_enabled = false;
  std::string ssl_auth_cert;
  std::string ssl_auth_private_key;
  bool ssl_auth_insecure_skip_verify = false;
};

struct SfpConfig {
  bool is_enabled = false;
  std::string upload_file_url;
  std::string status_url;
  bool ssl_enabled = false;
  std::string ssl_ca;
  std::string ssl_cert;
  std::string ssl_private_key;
  bool ssl_skip_verify = false;
};

struct Application {
  int max_tasks_processing_count = 0;
  int max_threads_count = 0;
  Duration scanning_for_new_tasks_time{};
  Duration task_expiration_time{};
  // Pause between two cycles of a kelvo result checker.
  Duration subtitles_check_period = std::chrono::seconds(10);
  int blur_hash_x_component = 0;
  int blur_hash_y_component = 0;
  std::string organization;
  std::string hls_delivery_domain;
  bool should_encrypt = false;
  bool speech_to_text_enabled = false;
  std::string speech_to_text_type;
  bool speech_to_text_summarization_enabled = false;
  bool speech_to_text_dlp_inspection_enabled = false;
  std::string working_directory;
  // The operator's word that working_directory is this worker's alone, for
  // a file system where it cannot be locked.
  bool working_directory_exclusive = false;
  bool allow_parallel_upload = false;
  std::string kelvo_address;
  std::string records_s3_id;
  int save_attempts = 0;
  Resolutions resolutions;
  KafkaSSLAuth kafka_ssl_auth;
  SfpConfig sfp;
  bool is_s2t_s3_disabled = false;
  bool auto_s2t_disabled = false;
  // "ownerEmail" of a DLP submission whose record owner cannot be looked up.
  std::string dlp_placeholder_email = "unknown-owner@dlp.invalid";
  // An encoder whose progress has not moved for this long is killed and its
  // task fails; 0 turns the check off.
  Duration encoder_stall_timeout = std::chrono::minutes(10);
  // A store call that fails as a passing outage would (no connection, a
  // dropped or stalled one, 5xx, throttling) is tried again with backoff for
  // up to this long before its step fails; 0: no retry.
  Duration store_retry_time = std::chrono::minutes(2);
  // A task's status report the task service did not take is kept on disk
  // and sent again (through restarts) for up to this long.
  Duration report_retry_time = std::chrono::minutes(15);
  // On a stop signal the worker stops fetching and lets the tasks it holds
  // run this long before ending their commands and reporting them stopped;
  // 0: no wait.
  Duration drain_timeout{};
  // Bounds of every kelvo and SFP HTTP call: connecting, a stall (under
  // 1 KiB/s moving for this long) and the answer kept. Not positive: these
  // defaults.
  Duration http_connect_timeout = std::chrono::seconds(10);
  Duration http_stall_timeout = std::chrono::seconds(60);
  long long http_max_answer_bytes = 1 << 20;
  // A source whose video frames, or a background picture whose header,
  // declare more pixels than this is refused before anything decodes it;
  // 0 turns the check off.
  long long max_source_pixels = 50'000'000;
  // A source that plays longer than this is refused before any encode; 0
  // turns the check off.
  Duration max_source_duration = std::chrono::hours(12);
};

// How the media tools run.
struct MediaConfig {
  // "auto": in a bubblewrap sandbox where one works (a warning at start-up
  // where not); "required": refuse to start without; "off": none.
  std::string sandbox = "auto";
  // Each tool's address-space bound, in MiB; 0: none.
  long long memory_limit_mib = 8192;
};

// What the loader noticed without failing, for start-up to warn about.
struct ConfigNotes {
  std::vector<std::string> unknown_keys;        // full paths in lower case, sorted
  std::vector<std::string> unitless_durations;  // "path=value": read as nanoseconds
  // The environment variables that replaced a key's value, for start-up to
  // remove from the process (they carry secrets) before any child starts.
  std::vector<std::string> overriding_variables;
};

struct Config {
  std::chrono::system_clock::time_point start_time;
  std::string service_id;
  LoggingConfig logging;
  ListenConfig listen;
  InfrastructureConfig infrastructure;
  ServicesConfig services;
  Application application;
  MediaConfig media;
  ConfigNotes notes;
};

// An empty record: start time now, a fresh service identifier, all else zero.
Config New();

// Loads a YAML file into cfg. Keys match in any letter case; an environment
// variable named after a key's full path (upper case, "." as "_") overrides
// that key when the file has it and the variable is not empty. Merge keys
// (`<<: *base`, `<<: [*a, *b]`) are resolved: the map's own keys win, then
// earlier merged maps over later ones; a merge of anything but maps is a read
// error. Keys the worker does not read and durations without a unit are
// listed in cfg.notes.
// Errors: "read config, file=[%s]: %w", "unmarshal config, file=[%s]: %w".
Error ParseCommonConfig(const std::string& path, Config& cfg);

// Go-style duration text ("1h30m", "250ms", "1.5s"); a bare number is
// nanoseconds.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace castrel
