#include "runtime/app.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "castrel_version.h"

#include "base/time_text.h"
#include "base/uuid.h"
#include "config/config.h"
#include "conversion/conversion.h"
#include "base/process.h"
#include "ops/http/server.h"
#include "ops/logging/logger.h"
#include "ops/metrics/work_metrics.h"
#include "ops/tracing/tracing.h"
#include "peers/clients.h"
#include "runtime/castrel_service.h"
#include "runtime/preflight.h"
#include "runtime/processor_table.h"
#include "speech/call_deadlines.h"
#include "recognition/kafka_writer.h"
#include "recognition/kelvo_client.h"
#include "speech/result_checker.h"
#include "speech/results_consumer.h"
#include "recognition/sfp.h"
#include "storage/repository.h"
#include "storage/s3_client.h"
#include "storage/store_probe.h"

namespace castrel {
namespace {

// How long shutdown waits for the media tools to end after SIGTERM, and then
// for the tasks to report.
constexpr std::chrono::seconds kShutdownGrace{3};
// How long each media tool may take to print its version at start-up.
constexpr std::chrono::seconds kToolCheckTimeout{20};

constexpr const char* kUsage =
    "Usage of castrel:\n"
    "  -config string\n"
    "    \tspecify config file to use\n"
    "  -env string\n"
    "    \taccepted for compatibility and ignored: the configuration is read from -config alone\n"
    "    \t(default \"./deployments/envs/.env.yaml\")\n"
    "  -version\n"
    "    \tprint the version and source revision, then exit\n";

// A start-up failure: one line on stderr prefixed with the local date and
// time, then status 1.
int FatalStartup(const std::string& message) {
  const std::string stamp = LocalClockText(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S");
  std::fprintf(stderr, "%s %s\n", stamp.c_str(), message.c_str());
  std::fflush(stderr);
  return 1;
}

std::string VersionText() { return fmt::format("castrel {} ({})\n", CASTREL_VERSION, CASTREL_REVISION); }

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The services.grpc entry of a peer, or an error naming the absent entry.
Result<const GRPCClient*> PeerSection(const Config& cfg, const std::string& name) {
  auto it = cfg.services.grpc.find(name);
  if (it == cfg.services.grpc.end()) return Failf("services.grpc entry \"{}\" is absent", name);
  return &it->second;
}

// Makes one required peer client from its section; errors read "<what>: <cause>".
template <typename Port, typename Factory>
Result<std::shared_ptr<Port>> MakePeer(const Config& cfg, const std::string& name, const std::string& what,
                                       Factory factory) {
  auto section = PeerSection(cfg, name);
  Result<std::shared_ptr<Port>> client = section ? factory(**section) : Fail(section.error());
  if (!client) return Fail(Error::WithCause(what + ": " + client.error().message(), client.error()));
  return client;
}

bool KafkaChannelConfigured(const Config& cfg) {
  return cfg.application.speech_to_text_enabled && cfg.application.speech_to_text_type == "kafka";
}

// Everything start-up builds before serving; failures carry the start-up
// message of their step.
struct Built {
  S3Clients stores;
  ServicePorts ports;
  std::unique_ptr<ResultsConsumer> consumer;  // when the Kafka channel is configured
  // The deadlines of the consumer's and the checkers' calls, cut at shutdown.
  std::shared_ptr<CallDeadlines> deadlines;
};

Result<Built> BuildClients(const Config& cfg, std::shared_ptr<const Config> shared_cfg,
                           const std::shared_ptr<const Logger>& log) {
  Built b;
  auto stores = ConnectS3Clients(cfg);
  if (!stores) return Fail(Error::WithCause("app - Run - can't init s3 clients: " + stores.error().message(), stores.error()));
  b.stores = std::move(*stores);

  auto& p = b.ports;
  if (KafkaChannelConfigured(cfg)) {
    auto writer = NewKafkaRecognitionWriter(cfg);
    if (!writer) {
      Error wrapped = Error::WithCause("app - Run - can't run kafka writer s2text " + writer.error().message(),
                                       writer.error());
      log->Error(wrapped.message());
      return Fail(wrapped);
    }
    p.kafka_writer = *writer;
  }

  auto capi = MakePeer<ApiClientsAPI>(cfg, "client_api", "app - Run - can't init capi grpc client",
                                      [&](const GRPCClient& g) { return NewApiClientsClient(g, log); });
  if (!capi) return Fail(capi.error());
  p.capi = *capi;

  p.conference = AbsentConferenceClient();
  if (auto it = cfg.services.grpc.find("conference"); it != cfg.services.grpc.end() && !it->second.hosts.empty()) {
    if (auto conf = NewConferenceClient(it->second)) p.conference = *conf;
    else log->Info(fmt::format("Failed to init conference client: {}", conf.error().message()));
  }

  auto tasks = MakePeer<TaskService>(cfg, "task_service", "app - Run - can't init task service grpc client",
                                     [&](const GRPCClient& g) { return NewTaskServiceClient(g, log); });
  if (!tasks) return Fail(tasks.error());
  p.task_service = *tasks;

  auto video = MakePeer<OrvoAPI>(cfg, "api_video_service", "app - Run - can't init api-video grpc client",
                                 [&](const GRPCClient& g) { return NewOrvoAPIClient(g, log); });
  if (!video) return Fail(video.error());
  p.orvo_api = *video;

  auto kms = MakePeer<KMS>(cfg, "kms_service", "app - Run - can't init kms grpc client",
                           [&](const GRPCClient& g) { return NewKMSClient(g, log); });
  if (!kms) return Fail(kms.error());
  p.kms = *kms;

  auto dlp = MakePeer<DlpAdapter>(cfg, "dpl_adapter_service", "app - Run - can't init dlp-adapter grpc client",
                                  [&](const GRPCClient& g) { return NewDlpAdapterClient(g, cfg, log); });
  if (!dlp) return Fail(dlp.error());
  p.dlp_adapter = *dlp;

  auto cfgs = MakePeer<CgfsTool>(cfg, "cfgs_tool", "app - run - can't init cfgs_tool client",
                                 [&](const GRPCClient& g) { return NewCgfsToolClient(g); });
  if (!cfgs) return Fail(cfgs.error());
  p.cfgs_tool = *cfgs;

  p.s3_repository = NewS3Repository(shared_cfg, b.stores, log);
  b.deadlines = std::make_shared<CallDeadlines>(cfg);
  if (KafkaChannelConfigured(cfg)) {
    auto consumer = ResultsConsumer::New({shared_cfg, p.task_service, p.orvo_api, p.capi, p.s3_repository,
                                          p.conference, p.dlp_adapter, log, std::chrono::seconds(1), b.deadlines});
    if (!consumer) return Fail(Error::Wrap("app - Run - can't run kafka reader s2text", consumer.error()));
    b.consumer = std::move(*consumer);
    b.consumer->Fetch();
  }
  p.sfp_client = InitSFP(Context::Background(), cfg, log, {.limits = HttpLimitsOf(cfg.application)});
  // Checkers journaled by an earlier run resume here.
  auto checkers = ResultCheckers::Start({shared_cfg, p.s3_repository, p.orvo_api, p.task_service, p.capi,
                                         p.conference, p.dlp_adapter, log,
                                         NewKelvoClient({.address = cfg.application.kelvo_address,
                                                         .limits = HttpLimitsOf(cfg.application),
                                                         .abort = [d = b.deadlines] { return d->StopPassed(); }}),
                                         2, b.deadlines});
  if (!checkers) return Fail(Error::Wrap("app - Run - can't start the subtitle result checkers", checkers.error()));
  p.result_checkers = *checkers;
  return b;
}

}  // namespace

int ParseCommandLine(const std::vector<std::string>& args, CommandLine& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      std::fputs(kUsage, stderr);
      return 0;
    }
    if (name == "version" && !value) {
      std::fputs(VersionText().c_str(), stdout);
      return 0;
    }
    if (name != "config" && name != "env") {
      std::fprintf(stderr, "flag provided but not defined: -%s\n%s", name.c_str(), kUsage);
      return 2;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "flag needs an argument: -%s\n%s", name.c_str(), kUsage);
        return 2;
      }
      value = args[++i];
    }
    (name == "config" ? out.config_path : out.env_path) = *value;
  }
  return -1;
}

int Run(const CommandLine& cmd) {
  // Termination signals are taken by sigwait below; blocking them before any
  // thread starts keeps them away from the workers.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGABRT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto cfg = std::make_shared<Config>(New());
  if (auto err = ParseCommonConfig(cmd.config_path, *cfg))
    return FatalStartup("parse config err: " + err.message());

  LoggerConfig lc;
  lc.node_id = Uuid::NewRandom().str();
  lc.service_name = cfg->logging.application_name;
  lc.service_version = EnvOr("APP_VERSION");
  lc.level = cfg->logging.level;
  lc.encoding = cfg->logging.encoding;
  lc.development = cfg->logging.development;
  lc.disable_caller = cfg->logging.disable_caller;
  lc.disable_stacktrace = cfg->logging.disable_stacktrace;
  lc.write_to_file = cfg->logging.write_to_file_enabled;
  lc.write_to_file_path = cfg->logging.write_to_file_path;
  lc.request_id_field_name = cfg->logging.request_id_field_name;
  auto logger = NewLogger(lc);
  if (!logger) return FatalStartup("can't create logger: " + logger.error().message());
  auto log = *logger;

  std::fputs(fmt::format("version: {} \n", CASTREL_VERSION).c_str(), stdout);
  std::fflush(stdout);

  // Refuse now rather than fail every task later.
  for (const auto& warning : ConfigurationWarnings(*cfg)) log->Warn(warning);
  if (Error err = RefuseWeakTransports(*cfg)) return FatalStartup("app - Run - " + err.message());
  if (Error err = CheckWorkingDirectory(cfg->application.working_directory))
    return FatalStartup("app - Run - " + err.message());
  if (Error err = CheckMediaTools(Context::Background().WithTimeout(kToolCheckTimeout)))
    return FatalStartup("app - Run - " + err.message());

  // Limits shared by every task's picture work, so that concurrent tasks
  // together stay within the machine (see README, "Picture work limits").
  const ImageLimits limits =
      StartImageLibrary(ImageLimitsFor(cfg->application, std::max(1u, std::thread::hardware_concurrency())));
  log->Info(fmt::format("image library limits: threads {}, memory {} MiB, map {} MiB, disk {} MiB", limits.threads,
                        limits.memory >> 20, limits.map >> 20, limits.disk >> 20));
  const Context root = Context::Background().WithLogger(log);

  auto tracing = InitTracing(root, *cfg, log);
  if (!tracing) return FatalStartup(tracing.error().message());
  // From here on the provider (when there is one) is flushed on every way out.
  std::shared_ptr<TracerProvider> provider = *tracing;
  auto shutdown_tracing = [&] {
    if (provider)
      if (auto err = provider->Shutdown()) log->Error(err.message());
  };

  auto built = BuildClients(*cfg, cfg, log);
  if (!built) {
    shutdown_tracing();
    return FatalStartup(built.error().message());
  }

  auto tracer = GlobalTracer("processing");
  auto service = NewCastrelService(cfg, built->ports.task_service, NewProcessorTable(cfg, built->ports, log, tracer),
                                   log, tracer);
  std::thread([service, log] {
    if (auto err = service->Start()) log->Error(err.message());
  }).detach();

  SetBuildInfo(CASTREL_VERSION, CASTREL_REVISION);
  std::vector<std::shared_ptr<StoreProbe>> probes;
  for (const auto& client : built->stores) probes.push_back(std::make_shared<S3StoreProbe>(client));
  auto server = NewHttpServer(*cfg, log, std::move(probes));
  if (!server) {
    shutdown_tracing();
    return FatalStartup("app - Run - can't init http server: " + server.error().message());
  }
  std::shared_ptr<HttpServer> http = std::move(*server);
  if (auto err = http->Listen()) log->Fatal(err.message());
  log->Named("start castrel")
      ->Info("castrel started", {{"build_version", CASTREL_VERSION},
                                 {"build_revision", CASTREL_REVISION},
                                 {"listen_http", http->address()}});
  std::thread([http, log] {
    if (auto err = http->Serve()) log->Fatal(err.message());
  }).detach();

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log->Named("start castrel")->Info("castrel stopping", {{"signal", sigabbrev_np(sig) ? sigabbrev_np(sig) : "?"}});

  // No new task, message or checker cycle starts. The media tools get a
  // short grace to finish their outputs and are then killed, so no child
  // outlives the worker; the tasks still running are reported failed and
  // their local files removed. Meanwhile the message being handled and the
  // checker cycles under way get the same grace: their calls end by it (a
  // call under way when it began, within its own time-out). The shared
  // local records go only once all of those threads have ended. Pending
  // checkers stay in their journal for the next start. See README,
  // "Shutdown", for the bound of the whole.
  service->BeginStop();
  if (built->consumer) built->consumer->BeginStop();
  built->ports.result_checkers->BeginStop();
  built->deadlines->BeginStop(kShutdownGrace);
  TerminateRunningCommands(kShutdownGrace);
  service->FinishStop(kShutdownGrace);
  if (built->consumer) built->consumer->Stop();
  built->ports.result_checkers->Stop();
  service->RemoveLocalRecords();
  shutdown_tracing();
  StopImageLibrary();
  std::fflush(nullptr);
  // Task workers still inside a peer call are abandoned; skip static
  // destructors that they may still be using.
  std::_Exit(0);
}

}  // namespace castrel
