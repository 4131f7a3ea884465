/*
 * Checks how a YAML file and the process environment become a Config, and what the loader reports
 * when they cannot. Nearly all tests go through one helper that writes the text to a temporary
 * file, parses it into a fresh Config and either fails the test on an error or hands the error
 * back. Because overrides are read from the real environment during that parse, a variable has to
 * be set before the load and put back afterwards, or it would leak into later tests. Failures fall
 * into two stages with their own prefixes: reading the YAML, and converting its values. Besides
 * the values, the loader fills notes on unknown keys, unitless durations and the variables that
 * took effect.
 */
#include "config/config.h"

#include <cctype>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support/build_dirs.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

using castrel::testing::TempDir;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope. The old text is copied into a string before
  // the change, since the pointer from getenv may no longer be valid once setenv has run.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) setenv(name_.c_str(), value, 1);
    else unsetenv(name_.c_str());
  }
  // A variable that was not set before is removed again, not left as an empty string.
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // Empty optional means the variable did not exist, which is different from one that existed with
  // an empty value.
  std::optional<std::string> old_;
};

// Without `err` a load error fails the calling test; with it the error is handed over unchecked,
// and an empty one means success. The Config comes back in both cases, so a caller expecting an
// error should look at `err` and not at the values.
Config Load(const std::string& yaml, Error* err = nullptr) {
  TempDir dir;
  Config cfg = New();
  Error e = ParseCommonConfig(dir.Write("c.yaml", yaml), cfg);
  if (err) *err = e;
  else EXPECT_FALSE(e) << e.message();
  return cfg;
}

TEST(ConfigTest, SampleFileLoadsReferenceValues) {
  Config cfg = New();
  ASSERT_FALSE(ParseCommonConfig(testing::SourceDir() + "/configs/castrel.yaml", cfg));
  const auto& a = cfg.application;
  EXPECT_EQ(a.max_tasks_processing_count, 1);
  EXPECT_EQ(a.scanning_for_new_tasks_time, std::chrono::seconds(5));
  EXPECT_EQ(a.task_expiration_time, std::chrono::hours(24));
  // The reference ladder, in publication order.
  struct Profile {
    std::string name;
    int width, height;
    long long bandwidth;
    std::string max_rate, bufsize;
  };
  // The comparison below goes by index, so the order of the ladder is tested along with its
  // values.
  const std::vector<Profile> ladder = {{"360p", 640, 360, 800000, "856k", "1200k"},
                                       {"480p", 854, 480, 1400000, "1498k", "2100k"},
                                       {"720p", 1280, 720, 2800000, "2996k", "4200k"},
                                       {"1080p", 1920, 1080, 5000000, "5350k", "7500k"}};
  // Stops the test on a size mismatch, because the loop indexes the loaded ladder by the expected
  // length.
  ASSERT_EQ(a.resolutions.ladder.size(), ladder.size());
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    const Resolution& r = a.resolutions.ladder[i];
    const Profile& want = ladder[i];
    EXPECT_EQ(r.Name(), want.name);
    EXPECT_EQ(r.Width(), want.width) << want.name;
    EXPECT_EQ(r.Height(), want.height) << want.name;
    EXPECT_EQ(r.Bandwidth(), want.bandwidth) << want.name;
    EXPECT_EQ(r.MaxRate(), want.max_rate) << want.name;
    EXPECT_EQ(r.Bufsize(), want.bufsize) << want.name;
  }
  EXPECT_EQ(cfg.infrastructure.s3.at("main").bucket_name, "records");
  // 64 << 20 is 67,108,864 bytes, that is 64 MiB.
  EXPECT_EQ(cfg.infrastructure.s3.at("main").multipart_threshold, 64LL << 20);
  EXPECT_EQ(cfg.services.grpc.at("dpl_adapter_service").hosts, std::vector<std::string>{"127.0.0.1:50051"});
  EXPECT_EQ(cfg.services.grpc.at("task_service").connect_time_out, std::chrono::seconds(5));
  EXPECT_EQ(cfg.listen.http_port, 8080);
  EXPECT_EQ(cfg.service_id.size(), 36u);
}

TEST(ConfigTest, KeysMatchInAnyCaseAndValuesConvertLeniently) {
  Config cfg = Load(R"(
Application:
  Max_Tasks_Processing_Count: "3"
  SHOULD_ENCRYPT: "true"
  scanning_for_new_tasks_time: 5
  task_expiration_time: 1h30m
listen:
  http:
    security:
      corsAllowOrigin: "a.example,b.example"
)");
  // The YAML value is quoted text and the key is in mixed case; both must still reach the integer
  // field.
  EXPECT_EQ(cfg.application.max_tasks_processing_count, 3);
  EXPECT_TRUE(cfg.application.should_encrypt);
  EXPECT_EQ(cfg.application.scanning_for_new_tasks_time, std::chrono::nanoseconds(5));  // bare number: ns
  EXPECT_EQ(cfg.application.task_expiration_time, std::chrono::minutes(90));
  // One string becomes a list by splitting at the comma, so a list setting can be written as plain
  // text.
  EXPECT_EQ(cfg.listen.cors_allow_origin, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(cfg.application.max_threads_count, 0);  // absent: zero, no default
}

TEST(ConfigTest, EnvironmentOverridesOnlyKeysTheFileHas) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* var;
    const char* value;
    bool want_encrypt;
    bool overrode;  // named among the variables start-up removes
  };
  const Case cases[] = {
      {"present key overridden", "application:\n  should_encrypt: false\n", "APPLICATION_SHOULD_ENCRYPT", "true", true,
       true},
      {"absent key not settable", "application:\n  save_attempts: 1\n", "APPLICATION_SHOULD_ENCRYPT", "true", false,
       false},
      {"empty value ignored", "application:\n  should_encrypt: true\n", "APPLICATION_SHOULD_ENCRYPT", "", true, false},
  };
  for (const auto& c : cases) {
    // Must be built before Load, which reads the environment while parsing. It is destroyed at the
    // end of each pass, so one case's variable does not reach the next.
    ScopedEnv env(c.var, c.value);
    Config cfg = Load(c.yaml);
    EXPECT_EQ(cfg.application.should_encrypt, c.want_encrypt) << c.name;
    // The note lists a variable only if it changed the configuration: one whose key is absent from
    // the file, or whose value is empty, leaves the list empty.
    EXPECT_EQ(cfg.notes.overriding_variables,
              c.overrode ? std::vector<std::string>{c.var} : std::vector<std::string>{})
        << c.name;
  }
  // The variable name is the key path in upper case with dots turned into underscores, map entry
  // names included: services.grpc.task_service.hosts becomes SERVICES_GRPC_TASK_SERVICE_HOSTS.
  ScopedEnv hosts("SERVICES_GRPC_TASK_SERVICE_HOSTS", "a:1,b:2");
  ScopedEnv secret("INFRASTRUCTURE_S3_MAIN_SECRETKEY", "from-env");
  Config cfg = Load(R"(
services:
  grpc:
    task_service:
      hosts: [x:1]
infrastructure:
  s3:
    main:
      secretKey: from-file
)");
  // The override replaces the file's list, so x:1 is gone, and its text is split at the comma like
  // a string in the file.
  EXPECT_EQ(cfg.services.grpc.at("task_service").hosts, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(cfg.infrastructure.s3.at("main").secret_key, "from-env");
}

TEST(ConfigTest, LoaderErrorsCarryTheirPrefixes) {
  Config cfg = New();
  Error err = ParseCommonConfig("", cfg);
  // rfind with start position 0 can match only at the very beginning, so comparing with 0 is a
  // starts-with test.
  EXPECT_EQ(err.message().rfind("read config, file=[]: ", 0), 0u) << err.message();

  err = ParseCommonConfig("/nonexistent/castrel.yaml", cfg);
  EXPECT_EQ(err.message().rfind("read config, file=[/nonexistent/castrel.yaml]: ", 0), 0u) << err.message();
  EXPECT_TRUE(err.cause());

  // The unclosed list breaks the YAML itself, so the error belongs to the reading stage. The two
  // loads after it are valid YAML whose values do not convert, and they carry the unmarshal prefix
  // instead.
  Load("application: [unclosed\n", &err);
  EXPECT_NE(err.message().find("read config, file=["), std::string::npos) << err.message();

  Load("application:\n  max_tasks_processing_count: many\n", &err);
  EXPECT_NE(err.message().find("unmarshal config, file=["), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("max_tasks_processing_count"), std::string::npos);

  Load("application:\n  scanning_for_new_tasks_time: soon\n", &err);
  EXPECT_NE(err.message().find("unmarshal config"), std::string::npos) << err.message();

  // A map where a value belongs, with bytes that are not UTF-8 (this threw
  // out of the loader when the value was shown).
  Load("application:\n  task_expiration_time: {\"k\xcb\": 1}\n", &err);
  EXPECT_NE(err.message().find("unmarshal config, file=["), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("cannot parse 'application.task_expiration_time' as time.Duration"), std::string::npos)
      << err.message();
}

// Every key the record reads, given a value it cannot take: the error names
// the key's full path in lower case, the type it wanted and the value given
// (nothing for a value that is not text). Keys are spelled as the sample
// file spells them; map entries are named "main" (topic "in").
TEST(ConfigTest, EachKeyNamesItsPathWhenItsValueDoesNotConvert) {
  // Each written value has to be one the type really refuses. A plain word would not do for
  // []string, since text is split into a list, so a map is used there; the map type in turn gets a
  // scalar, and its message shows nothing although x is text.
  const std::map<std::string, std::pair<std::string, std::string>> bad = {
      // type → {the value written, the value shown}
      {"string", {"[1]", ""}},        {"bool", {"maybe", "maybe"}},
      {"int", {"many", "many"}},      {"float", {"much", "much"}},
      {"time.Duration", {"soon", "soon"}}, {"[]string", {"{k: v}", ""}},
      {"map", {"x", ""}},
  };
  // The type must be one of the keys of `bad`, as the lookup with at() throws for anything else. A
  // new configuration key needs its own row here to be covered.
  const struct {
    const char* key;
    const char* type;
  } cases[] = {
      {"logging.level", "string"},
      {"logging.encoding", "string"},
      {"logging.development", "bool"},
      {"logging.disableCaller", "bool"},
      {"logging.disableStacktrace", "bool"},
      {"logging.requestIDFieldName", "string"},
      {"logging.writeToFile.isEnabled", "bool"},
      {"logging.writeToFile.path", "string"},
      {"logging.applicationName", "string"},
      {"listen.http.port", "int"},
      {"listen.http.security.corsAllowOrigin", "[]string"},
      {"listen.http.readTimeout", "time.Duration"},
      {"listen.http.idleTimeout", "time.Duration"},
      {"listen.http.maxConnections", "int"},
      {"listen.http.maxConnectionsPerAddress", "int"},
      {"listen.http.reservedDescriptors", "int"},
      {"infrastructure.s3", "map"},
      {"infrastructure.s3.main.host", "string"},
      {"infrastructure.s3.main.accessKey", "string"},
      {"infrastructure.s3.main.secretKey", "string"},
      {"infrastructure.s3.main.bucketName", "string"},
      {"infrastructure.s3.main.useSSL", "bool"},
      {"infrastructure.s3.main.insecureSkipVerify", "bool"},
      {"infrastructure.s3.main.multipartThreshold", "int"},
      {"infrastructure.kafka", "map"},
      {"infrastructure.kafka.main.hosts", "[]string"},
      {"infrastructure.kafka.main.ssl.isEnabled", "bool"},
      {"infrastructure.kafka.main.ssl.caCertLocation", "string"},
      {"infrastructure.kafka.main.ssl.insecureSkipVerify", "bool"},
      {"infrastructure.kafka.main.sasl.isEnabled", "bool"},
      {"infrastructure.kafka.main.sasl.userName", "string"},
      {"infrastructure.kafka.main.sasl.password", "string"},
      {"infrastructure.kafka.main.sasl.allowPlaintext", "bool"},
      {"infrastructure.kafka.main.isLoggerEnabled", "bool"},
      {"infrastructure.kafka.main.topics", "map"},
      {"infrastructure.kafka.main.topics.in.topicName", "string"},
      {"infrastructure.kafka.main.topics.in.writer.batchSize", "int"},
      {"infrastructure.kafka.main.topics.in.writer.timeout", "time.Duration"},
      {"infrastructure.kafka.main.topics.in.reader.groupName", "string"},
      {"infrastructure.kafka.main.topics.in.reader.dialTimeout", "time.Duration"},
      {"infrastructure.kafka.main.topics.in.reader.maxWait", "time.Duration"},
      {"infrastructure.kafka.main.topics.in.reader.commitInterval", "time.Duration"},
      {"infrastructure.kafka.main.topics.in.reader.commitTimeout", "time.Duration"},
      {"infrastructure.kafka.main.topics.in.reader.handleTimeout", "time.Duration"},
      {"infrastructure.kafka.main.topics.in.reader.sessionTimeout", "time.Duration"},
      {"infrastructure.tracing", "map"},
      {"infrastructure.tracing.main.isEnabled", "bool"},
      {"infrastructure.tracing.main.host", "string"},
      {"infrastructure.tracing.main.applicationName", "string"},
      {"infrastructure.tracing.main.samplerTraceIDRatioBased", "float"},
      {"services.grpc", "map"},
      {"services.grpc.main.isMock", "bool"},
      {"services.grpc.main.hosts", "[]string"},
      {"services.grpc.main.requestTimeOut", "time.Duration"},
      {"services.grpc.main.connectTimeOut", "time.Duration"},
      {"services.grpc.main.keepAliveTime", "time.Duration"},
      {"services.grpc.main.connections.minOpenConns", "int"},
      {"services.grpc.main.connections.maxOpenConns", "int"},
      {"services.grpc.main.connections.connMaxLifetime", "time.Duration"},
      {"services.grpc.main.connections.connMaxIdleTime", "time.Duration"},
      {"services.grpc.main.ssl.isEnabled", "bool"},
      {"services.grpc.main.ssl.server.insecureSkipVerify", "bool"},
      {"services.grpc.main.ssl.server.caCert", "string"},
      {"services.grpc.main.ssl.client.privateKey", "string"},
      {"services.grpc.main.ssl.client.cert", "string"},
      {"application.max_tasks_processing_count", "int"},
      {"application.max_threads_count", "int"},
      {"application.scanning_for_new_tasks_time", "time.Duration"},
      {"application.task_expiration_time", "time.Duration"},
      {"application.subtitles_check_period", "time.Duration"},
      {"application.blur_hash_x_component", "int"},
      {"application.blur_hash_y_component", "int"},
      {"application.organization", "string"},
      {"application.hls_delivery_domain", "string"},
      {"application.should_encrypt", "bool"},
      {"application.speech_to_text_enabled", "bool"},
      {"application.speech_to_text_type", "string"},
      {"application.speech_to_text_summarization_enabled", "bool"},
      {"application.speech_to_text_dlp_inspection_enabled", "bool"},
      {"application.working_directory", "string"},
      {"application.working_directory_exclusive", "bool"},
      {"application.allow_parallel_upload", "bool"},
      {"application.kelvo_address", "string"},
      {"application.records_s3_id", "string"},
      {"application.save_attempts", "int"},
      {"application.resolutions.resolution_360_p.resolution_width", "int"},
      {"application.resolutions.resolution_480_p.resolution_height", "int"},
      {"application.resolutions.resolution_720_p.resolution_bandwidth", "int"},
      {"application.resolutions.resolution_1080_p.resolution_max_rate", "string"},
      {"application.resolutions.resolution_360_p.resolution_bufsize", "string"},
      {"application.kafkaSSLAuth.sslAuthEnabled", "bool"},
      {"application.kafkaSSLAuth.sslAuthCert", "string"},
      {"application.kafkaSSLAuth.sslAuthPrivateKey", "string"},
      {"application.kafkaSSLAuth.sslAuthInsecureSkipVerify", "bool"},
      {"application.sfp.isEnabled", "bool"},
      {"application.sfp.upload_file_url", "string"},
      {"application.sfp.status_url", "string"},
      {"application.sfp.ssl.isEnabled", "bool"},
      {"application.sfp.ssl.ca", "string"},
      {"application.sfp.ssl.cert", "string"},
      {"application.sfp.ssl.privateKey", "string"},
      {"application.sfp.ssl.skipVerify", "bool"},
      {"application.is_s2t_s3_disabled", "bool"},
      {"application.dlp_placeholder_email", "string"},
      {"application.auto_s2t_disabled", "bool"},
      {"application.encoder_stall_timeout", "time.Duration"},
      {"application.store_retry_time", "time.Duration"},
      {"application.report_retry_time", "time.Duration"},
      {"application.http_connect_timeout", "time.Duration"},
      {"application.http_stall_timeout", "time.Duration"},
      {"application.http_max_answer_bytes", "int"},
      {"application.max_source_pixels", "int"},
      {"application.max_source_duration", "time.Duration"},
      {"media.sandbox", "string"},
      {"media.memory_limit_mib", "int"},
  };
  for (const auto& c : cases) {
    const auto& [written, shown] = bad.at(c.type);
    // The key as nested flow maps: "a.b.c" → "{a: {b: {c: <value>}}}".
    std::string yaml = written, path = c.key;
    // Wraps the value from the last path segment outwards. For media.sandbox the text goes from
    // [1] to {sandbox: [1]} and then {media: {sandbox: [1]}}. The segment without a dot is the
    // outermost one, and the loop has to stop there, because resizing to npos would throw.
    for (auto dot = path.rfind('.');; dot = path.rfind('.')) {
      yaml = "{" + path.substr(dot == std::string::npos ? 0 : dot + 1) + ": " + yaml + "}";
      if (dot == std::string::npos) break;
      path.resize(dot);
    }
    Error err;
    Load(yaml, &err);
    const std::string msg = err.message();
    ASSERT_EQ(msg.rfind("unmarshal config, file=[", 0), 0u) << c.key << ": " << msg;
    std::string lower = c.key;
    // The cast to unsigned char is needed because tolower is undefined for negative char values
    // other than EOF.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The temporary file's path varies from run to run, so the text up to and including the first
    // "]: " is cut off and the remainder must match exactly.
    EXPECT_EQ(msg.substr(msg.find("]: ") + 3), fmt::format("cannot parse '{}' as {}: \"{}\"", lower, c.type, shown))
        << yaml;
  }
}

// Deployment files share settings through anchors and merge keys.
TEST(ConfigTest, MergeKeysInheritAndOwnKeysWin) {
  Config cfg = Load(R"(
peer_defaults: &peer
  requestTimeOut: 10s
  connectTimeOut: 5s
  hosts: [base:1]
tls: &tls
  ssl: {isEnabled: true}
  connectTimeOut: 1s
services:
  grpc:
    task_service:
      <<: *peer
      hosts: [tasks:1]
    kms_service:
      <<: [*tls, *peer]
    "client_api":
      "<<": *peer
application: &app
  max_tasks_processing_count: 3
  <<: {max_tasks_processing_count: 9, save_attempts: 2}
)");
  const auto& tasks = cfg.services.grpc.at("task_service");
  EXPECT_EQ(tasks.hosts, std::vector<std::string>{"tasks:1"});  // its own key wins
  EXPECT_EQ(tasks.request_time_out, std::chrono::seconds(10));    // inherited, not zero
  // Both merged maps set connectTimeOut, 1s in the first and 5s in the second, while ssl comes
  // only from the first and hosts only from the second. The result must combine them and settle
  // the clash by list order.
  const auto& kms = cfg.services.grpc.at("kms_service");
  EXPECT_TRUE(kms.ssl_enabled);
  EXPECT_EQ(kms.connect_time_out, std::chrono::seconds(1));  // the earlier map of the list wins
  EXPECT_EQ(kms.hosts, std::vector<std::string>{"base:1"});
  // A quoted "<<" is an ordinary key, which the worker does not know.
  EXPECT_EQ(cfg.services.grpc.at("client_api").request_time_out, Duration(0));
  // Here the merge key comes after the map's own key, while in task_service it comes before. The
  // own value wins both times, so position in the file must not matter; save_attempts has no own
  // value and is inherited.
  EXPECT_EQ(cfg.application.max_tasks_processing_count, 3);
  EXPECT_EQ(cfg.application.save_attempts, 2);

  // The three refused forms are an alias to a scalar, a list in which one item is not a map, and
  // an empty list.
  for (const char* bad : {"a: &x 5\nb:\n  <<: *x\n", "a: &x {k: 1}\nb:\n  <<: [*x, 7]\n", "b:\n  <<: []\n"}) {
    Error err;
    Load(bad, &err);
    EXPECT_NE(err.message().find("read config, file=["), std::string::npos) << bad << err.message();
    EXPECT_NE(err.message().find("the merge key \"<<\" takes a map or a list of maps"), std::string::npos)
        << err.message();
  }
}

// Alias graphs a hostile file can build: a node that contains an alias of
// itself (which recursed until the stack overflowed) and aliases of aliases
// that expand exponentially (10^7 nodes took 28 s and 900 MB). Both fail.
TEST(ConfigTest, SelfReferencingAndExplodingAliasesFail) {
  // Each level is a list of ten aliases to the level before. l0 has 10 items, l1 stands for 100
  // and l6 for 10^7, although the text is only a few hundred bytes. The limit must therefore count
  // expanded nodes, not the size of the file.
  std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 6; ++i) {
    laughs += fmt::format("l{}: &l{} [", i, i);
    for (int j = 0; j < 10; ++j) laughs += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    laughs += "]\n";
  }
  // Self-reference is tried as a map value, a list item and a merge key. In the fourth case the
  // name p is anchored twice: inside the second node, *p already means that node and not the
  // earlier {k: 1}, so it is a cycle as well.
  const struct {
    std::string yaml, error;
  } cases[] = {
      {"a: &a\n  b: *a\n", "an alias refers to a node that contains it"},
      {"a: &a [1, *a]\n", "an alias refers to a node that contains it"},
      {"a: &a\n  <<: *a\n", "an alias refers to a node that contains it"},
      {"x: &p {k: 1}\np: &p {<<: *p}\n", "an alias refers to a node that contains it"},
      {laughs, "aliases expand the document past 100000 nodes"},
  };
  for (const auto& c : cases) {
    Error err;
    Load(c.yaml, &err);
    // Both kinds must fail while the document is being read, before any value is converted.
    EXPECT_EQ(err.message().rfind("read config, file=[", 0), 0u) << c.yaml << err.message();
    EXPECT_NE(err.message().find(c.error), std::string::npos) << c.yaml << err.message();
  }
}

TEST(ConfigTest, NotesNameUnknownKeysAndDurationsWithoutUnit) {
  Config cfg = Load(R"(
databases: {postgres: {host: db}}
listen:
  http: {port: 1, host: 0.0.0.0, security: {corsMaxAge: 5}}
infrastructure:
  tracing: {main: {isEnabled: false, port: 4317}}
  s3: {main: {host: h, acessKey: typo}}
application:
  max_task_processing_count: 4
  cleaning_time: 1h
  scanning_for_new_tasks_time: 5
  task_expiration_time: 0
  resolutions: {resolution_360_p: {resolution_width: 640, resolution_depth: 8}}
)");
  // Paths are in lower case and sorted, which is why databases comes third although the file
  // starts with it. An unknown section is named once at its top, not for each key below it. Some
  // keys in the text get no note even though they are not listed here either: listen.http.host,
  // corsMaxAge, the tracing port and cleaning_time.
  EXPECT_EQ(cfg.notes.unknown_keys,
            (std::vector<std::string>{"application.max_task_processing_count",
                                      "application.resolutions.resolution_360_p.resolution_depth", "databases",
                                      "infrastructure.s3.main.acesskey"}));
  // A bare 5 is taken as 5 ns and noted together with its value. The bare 0 of
  // task_expiration_time gets no note, as zero is the same in any unit.
  EXPECT_EQ(cfg.notes.unitless_durations, std::vector<std::string>{"application.scanning_for_new_tasks_time=5"});

  // Keeps the sample file free of notes: a key added there that the loader does not know, or a
  // duration without a unit, fails this test.
  Config sample = New();
  ASSERT_FALSE(ParseCommonConfig(testing::SourceDir() + "/configs/castrel.yaml", sample));
  EXPECT_EQ(sample.notes.unknown_keys, std::vector<std::string>{});
  EXPECT_EQ(sample.notes.unitless_durations, std::vector<std::string>{});
}

TEST(ConfigTest, DurationSyntax) {
  // The largest whole number of hours that fits is 2562047, or 9,223,369,200,000,000,000 ns, just
  // under the signed 64-bit limit of 9,223,372,036,854,775,807. One hour more is in the refused
  // list below.
  struct Case {
    const char* text;
    long long ns;
  } cases[] = {{"5", 5}, {"0", 0}, {"1h30m", 5400000000000LL}, {"250ms", 250000000}, {"1.5s", 1500000000},
               {"2us", 2000}, {"-3s", -3000000000LL}, {"1m0.5s", 60500000000LL},
               {"2562047h", 2562047 * 3600'000'000'000LL}, {"1.s", 1000000000}, {".5s", 500000000}};
  // Parts add up, so 1m0.5s is 60 s plus 0.5 s. A point needs a digit on at least one side: 1.s
  // and .5s parse, while .s does not. A sign is accepted in front but not after a part, as in 1h-.
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
  // Past the range of nanoseconds (the negative one overflowed on negation).
  for (const char* bad : {"", "s", "5x", "1h-", "abc", "2562048h", "-99999999999h", "99999999999999999999999s", "..s",
                          ".s", "1.2.3s"})
    EXPECT_FALSE(ParseDuration(bad)) << bad;
}

}  // namespace
}  // namespace castrel
