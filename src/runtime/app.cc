#include "runtime/app.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>

#include <fmt/format.h>

#include "castrel_version.h"

#include "base/cpu_share.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "config/config.h"
#include "conversion/conversion.h"
#include "base/process.h"
#include "base/stop_request.h"
#include "ops/http/server.h"
#include "ops/logging/logger.h"
#include "ops/metrics/work_metrics.h"
#include "ops/tracing/tracing.h"
#include "peers/clients.h"
#include "runtime/castrel_service.h"
#include "runtime/component_list.h"
#include "runtime/components.h"
#include "runtime/preflight.h"
#include "runtime/processor_table.h"
#include "runtime/recognition_table.h"
#include "results/call_deadlines.h"
#include "recognition/sfp/sfp.h"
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

// Makes one required peer client from its section into `slot`; errors read
// "<what>: <cause>".
template <typename Port, typename Factory>
Error MakePeer(const Config& cfg, const std::string& name, const std::string& what, std::shared_ptr<Port>& slot,
               Factory factory) {
  auto section = PeerSection(cfg, name);
  Result<std::shared_ptr<Port>> client = section ? factory(**section) : Fail(section.error());
  if (!client) return Error::WithCause(what + ": " + client.error().message(), client.error());
  slot = std::move(*client);
  return {};
}

// Everything start-up builds before serving; failures carry the start-up
// message of their step.
struct Built {
  S3Clients stores;
  ServicePorts ports;
  // The recognition back end's background part, when it has one: a
  // long-lived part of the worker.
  std::shared_ptr<Component> recognition;
  // The deadlines of the back end's calls outside any task, cut at shutdown.
  std::shared_ptr<CallDeadlines> deadlines;
  // Set once the readiness check exists: a store call that met an outage
  // makes the next check probe afresh rather than trust its cached success.
  std::shared_ptr<std::function<void()>> store_call_failed = std::make_shared<std::function<void()>>();
};

// The gRPC peers in start-up's order; the conference client is optional.
Error MakePeers(const Config& cfg, const std::shared_ptr<const Logger>& log, ServicePorts& p) {
  const std::function<Error()> steps[] = {
      [&] {
        return MakePeer(cfg, "client_api", "app - Run - can't init capi grpc client", p.capi,
                        [&](const GRPCClient& g) { return NewApiClientsClient(g, log); });
      },
      [&] {
        p.conference = AbsentConferenceClient();
        auto it = cfg.services.grpc.find("conference");
        if (it == cfg.services.grpc.end() || it->second.hosts.empty()) return Error();
        if (auto conf = NewConferenceClient(it->second)) p.conference = *conf;
        else log->Info(fmt::format("Failed to init conference client: {}", conf.error().message()));
        return Error();
      },
      [&] {
        return MakePeer(cfg, "task_service", "app - Run - can't init task service grpc client", p.task_service,
                        [&](const GRPCClient& g) { return NewTaskServiceClient(g, log); });
      },
      [&] {
        return MakePeer(cfg, "api_video_service", "app - Run - can't init api-video grpc client", p.orvo_api,
                        [&](const GRPCClient& g) { return NewOrvoAPIClient(g, log); });
      },
      [&] {
        return MakePeer(cfg, "kms_service", "app - Run - can't init kms grpc client", p.kms,
                        [&](const GRPCClient& g) { return NewKMSClient(g, log); });
      },
      [&] {
        return MakePeer(cfg, "dpl_adapter_service", "app - Run - can't init dlp-adapter grpc client", p.dlp_adapter,
                        [&](const GRPCClient& g) { return NewDlpAdapterClient(g, cfg, log); });
      },
      [&] {
        return MakePeer(cfg, "cfgs_tool", "app - run - can't init cfgs_tool client", p.cfgs_tool,
                        [&](const GRPCClient& g) { return NewCgfsToolClient(g); });
      },
  };
  for (const auto& step : steps)
    if (Error e = step()) return e;
  return {};
}

// Builds; starts nothing (the recognition back end's background part starts
// in RunningServices::Start).
Result<Built> BuildClients(const Config& cfg, std::shared_ptr<const Config> shared_cfg,
                           const std::shared_ptr<const Logger>& log) {
  Built b;
  auto stores = ConnectS3Clients(cfg);
  if (!stores) return Fail(Error::WithCause("app - Run - can't init s3 clients: " + stores.error().message(), stores.error()));
  b.stores = std::move(*stores);

  auto& p = b.ports;
  if (Error e = MakePeers(cfg, log, p)) return Fail(e);

  b.deadlines = std::make_shared<CallDeadlines>(cfg);
  // Store calls ride out a passing outage through the drain, and give up
  // once the shutdown's grace has begun.
  p.s3_repository = NewS3Repository(shared_cfg, b.stores, log,
                                    {.abort = [d = b.deadlines] { return d->Stopping(); },
                                     .on_transient_failure = [f = b.store_call_failed] {
                                       if (*f) (*f)();
                                     }});
  p.sfp_client = InitSFP(Context::Background(), cfg, log,
                         {.limits = HttpLimitsOf(cfg.application),
                          .stopping = [d = b.deadlines] { return d->Stopping(); }});
  auto recognition = MakeRecognitionBackend(BackendDepsOf(shared_cfg, p, log, b.deadlines));
  if (!recognition) return Fail(recognition.error());
  p.recognition = *recognition;
  if (p.recognition) b.recognition = p.recognition->Background();
  return b;
}

// Lets the tasks in flight, and the result being handled, end on their own
// for up to `drain` (the task loop and the consumer fetch nothing more;
// the parts say when none is left). A second stop signal cuts the wait short.
void Drain(const ComponentList& parts, std::chrono::milliseconds drain, const sigset_t& stop_signals,
           const Logger& log) {
  if (drain <= std::chrono::milliseconds::zero() || parts.Idle()) return;
  log.Info(fmt::format("draining: the tasks in flight may run for up to {} ms", drain.count()));
  const auto until = std::chrono::steady_clock::now() + drain;
  while (!parts.Idle()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      log.Warn("drain time over: the tasks still running are stopped", {{"busy", parts.Busy()}});
      return;
    }
    const auto step = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100));
    const timespec wait{0, static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(step).count())};
    if (::sigtimedwait(&stop_signals, nullptr, &wait) > 0) {
      log.Warn("a second stop signal: the drain is cut short");
      return;
    }
  }
  log.Info("drained: no task in flight");
}

// The largest time-out of a peer call: R in the shutdown's bound.
std::chrono::milliseconds LongestPeerTimeout(const Config& cfg) {
  std::chrono::milliseconds longest = CallDeadlines::kDefaultPeerTimeout;
  for (const auto& [name, peer] : cfg.services.grpc)
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(peer.request_time_out));
  return longest;
}

// Flushes the tracer provider, when there is one, on every way out of Run.
class TracingGuard {
 public:
  TracingGuard(std::shared_ptr<TracerProvider> provider, std::shared_ptr<const Logger> log)
      : provider_(std::move(provider)), log_(std::move(log)) {}
  ~TracingGuard() {
    if (provider_)
      if (Error err = provider_->Shutdown()) log_->Error(err.message());
  }
  TracingGuard(const TracingGuard&) = delete;
  TracingGuard& operator=(const TracingGuard&) = delete;

 private:
  std::shared_ptr<TracerProvider> provider_;
  std::shared_ptr<const Logger> log_;
};

// Ends the picture library once no task can be inside it any more.
struct ImageLibraryGuard {
  ImageLibraryGuard() = default;
  ~ImageLibraryGuard() { StopImageLibrary(); }
  ImageLibraryGuard(const ImageLibraryGuard&) = delete;
  ImageLibraryGuard& operator=(const ImageLibraryGuard&) = delete;
};

// The worker's running services. Build makes every client and service in
// start-up's order and binds the HTTP port (a failure carries its step's
// start-up message), then lists the long-lived parts in the order they
// start (runtime/component_list.h): each comes after the parts it uses. A
// part failing after start asks start-up's thread for the stop
// (RequestStop); BeginStop and Stop end the parts in reverse order, joining
// every thread (see README, "Shutdown", for the bound). The destructor
// stops what Start started.
class RunningServices {
 public:
  static Result<std::unique_ptr<RunningServices>> Build(std::shared_ptr<const Config> cfg,
                                                        std::shared_ptr<const Logger> log);
  ~RunningServices() { (void)Stop(); }  // Run stops them first; this covers every other way out
  RunningServices(const RunningServices&) = delete;
  RunningServices& operator=(const RunningServices&) = delete;

  void Start();
  // No new task, message or checker cycle starts; the tasks in flight may
  // run on for application.drain_timeout (one of `stop_signals` cuts it short).
  void BeginStop(const sigset_t& stop_signals);
  // Ends what is left and joins every thread. False when a part still had
  // a thread running past the shutdown's bound (a task worker inside a
  // call): the process must then end without destructors.
  bool Stop();

 private:
  RunningServices(std::shared_ptr<const Config> cfg, std::shared_ptr<const Logger> log, Built built)
      : cfg_(std::move(cfg)), log_(std::move(log)), built_(std::move(built)), parts_(log_->Named("start castrel")) {}

  std::shared_ptr<const Config> cfg_;
  std::shared_ptr<const Logger> log_;
  Built built_;
  std::string listen_http_;
  bool stopped_ = false;
  // After built_: the parts use the clients, and end first.
  ComponentList parts_;
};

Result<std::unique_ptr<RunningServices>> RunningServices::Build(std::shared_ptr<const Config> cfg,
                                                                std::shared_ptr<const Logger> log) {
  auto built = BuildClients(*cfg, cfg, log);
  if (!built) return Fail(built.error());
  std::unique_ptr<RunningServices> s(new RunningServices(cfg, log, std::move(*built)));
  auto tracer = GlobalTracer("processing");
  auto service = NewCastrelService(cfg, s->built_.ports.task_service,
                                   NewProcessorTable(cfg, s->built_.ports, log, tracer), log, tracer);
  SetBuildInfo(CASTREL_VERSION, CASTREL_REVISION);
  std::vector<std::shared_ptr<StoreProbe>> probes;
  for (const auto& client : s->built_.stores) probes.push_back(std::make_shared<S3StoreProbe>(client));
  auto server = NewHttpServer(*cfg, log, std::move(probes));
  // The port is bound here, before anything starts: a port taken by another
  // process ends start-up before a task or a message is touched.
  Error bound = server ? (*server)->Listen() : server.error();
  if (bound) return Fail(Error::WithCause("app - Run - can't init http server: " + bound.message(), bound));
  auto http = std::make_unique<HttpServerPart>(std::move(*server), log->Named("start castrel"));
  HttpServer* const http_server = &http->server();
  s->listen_http_ = http_server->address();
  // One verdict on the stores for the probes and the loop: while readiness
  // fails, tasks stay queued rather than failing one after another.
  *s->built_.store_call_failed = [http_server] { http_server->ForgetReadiness(); };
  service->FetchOnlyWhile([http_server]() -> Error {
    Readiness ready = http_server->CheckReady();
    return ready.http_status == 200 ? Error() : Error::New(ready.body);
  });

  // The long-lived parts, in the order they start; a new one is one line.
  s->parts_.Add(std::move(http));
  s->parts_.Add(std::make_unique<LocalRecordsPart>(service));
  if (s->built_.recognition) s->parts_.Add(s->built_.recognition);
  s->parts_.Add(std::make_unique<TaskLoopPart>(service, kShutdownGrace, log));
  return s;
}

void RunningServices::Start() {
  parts_.Start();
  log_->Named("start castrel")
      ->Info("castrel started", {{"build_version", CASTREL_VERSION},
                                 {"build_revision", CASTREL_REVISION},
                                 {"listen_http", listen_http_}});
}

void RunningServices::BeginStop(const sigset_t& stop_signals) {
  parts_.BeginStop();
  Drain(parts_,
        std::chrono::duration_cast<std::chrono::milliseconds>(cfg_->application.drain_timeout), stop_signals,
        *log_->Named("start castrel"));
}

// Once the parts have abandoned their work, the media tools get a short
// grace to finish their outputs and are then killed, so no child outlives
// the worker; the tasks still running are reported failed and their local
// files removed. Meanwhile the message being handled and the checker cycles
// under way get the same grace: their calls end by it (a call under way
// when it began, within its own time-out). The shared local records go only
// once all of those threads have ended. Pending checkers stay in their
// journal for the next start.
bool RunningServices::Stop() {
  if (stopped_ || !parts_.Started()) return true;  // a failed Build started nothing
  stopped_ = true;
  const auto bound = std::chrono::steady_clock::now() +
                     std::max<std::chrono::milliseconds>(4 * kShutdownGrace, kShutdownGrace + 2 * LongestPeerTimeout(*cfg_));
  parts_.Abandon();
  // The cut of the runtime as a whole, between the parts' Abandon and Stop.
  built_.deadlines->BeginStop(kShutdownGrace);
  TerminateRunningCommands(kShutdownGrace);
  return parts_.Stop(bound);
}

// Termination signals are taken by sigwait; blocking them before any thread
// starts keeps them away from the workers.
sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGABRT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

Result<std::shared_ptr<const Logger>> MakeLogger(const Config& cfg) {
  LoggerConfig lc;
  lc.node_id = Uuid::NewRandom().str();
  lc.service_name = cfg.logging.application_name;
  lc.service_version = EnvOr("APP_VERSION");
  lc.level = cfg.logging.level;
  lc.encoding = cfg.logging.encoding;
  lc.development = cfg.logging.development;
  lc.disable_caller = cfg.logging.disable_caller;
  lc.disable_stacktrace = cfg.logging.disable_stacktrace;
  lc.write_to_file = cfg.logging.write_to_file_enabled;
  lc.write_to_file_path = cfg.logging.write_to_file_path;
  lc.request_id_field_name = cfg.logging.request_id_field_name;
  return NewLogger(lc);
}

// Refuses now rather than failing every task later. The lock on the working
// directory is held until the process ends: the roots below it are this
// worker's alone.
Result<WorkingDirectoryLock> Preflight(const Config& cfg, const Logger& log) {
  for (const auto& warning : ConfigurationWarnings(cfg)) log.Warn(warning);
  if (Error err = RefuseWeakTransports(cfg)) return Fail(err);
  if (Error err = RefuseUnknownSpeechToTextType(cfg)) return Fail(err);
  if (Error err = CheckWorkingDirectory(cfg.application.working_directory)) return Fail(err);
  auto lock =
      WorkingDirectoryLock::Take(cfg.application.working_directory, cfg.application.working_directory_exclusive);
  if (!lock) return lock;
  if (!lock->Unlocked().empty()) log.Warn(lock->Unlocked());
  std::vector<std::string> sandbox_warnings;
  auto confinement = MediaConfinement(cfg, sandbox_warnings);
  if (!confinement) return Fail(confinement.error());
  for (const auto& warning : sandbox_warnings) log.Warn(warning);
  ConfineChildren(*confinement);
  log.Info(fmt::format("media tools: sandbox {}{}, memory bound {}",
                       confinement->sandbox.empty() ? "none" : confinement->sandbox,
                       confinement->sandbox.empty() || confinement->sandbox_proc ? "" : " (without /proc)",
                       confinement->address_space ? fmt::format("{} MiB", confinement->address_space >> 20) : "none"));
  // Run as the tasks' will be: confined.
  if (Error err = CheckMediaTools(Context::Background().WithTimeout(kToolCheckTimeout))) return Fail(err);
  return lock;
}

// Limits shared by every task's picture work, so that concurrent tasks
// together stay within the CPUs this process may use (see README, "Picture
// work limits").
void StartPictureWork(const Config& cfg, unsigned cpus, const Logger& log) {
  const ImageLimits limits = StartImageLibrary(ImageLimitsFor(cfg.application, cpus));
  log.Info(fmt::format("image library limits: threads {}, memory {} MiB, map {} MiB, disk {} MiB", limits.threads,
                       limits.memory >> 20, limits.map >> 20, limits.disk >> 20));
}

// Threads follow the process's CPU share, not the machine's: under a
// container's CPU limit on a large node, an encoder left to its own choice
// starts threads for every core of the node and is throttled. Where the share
// is the whole machine the encoder keeps its own choice (no -threads).
void SizeThreadsToCpuShare(Config& cfg, const Logger& log) {
  const CpuShare share = ReadCpuShare();
  log.Info(fmt::format("cpu share: {} of {} cpus (affinity {}, cgroup quota {})", share.cpus, share.visible,
                       share.affinity, share.quota ? fmt::format("{:.2f}", *share.quota) : std::string("none")));
  StartPictureWork(cfg, share.cpus, log);
  if (cfg.application.max_threads_count == 0 && share.Limited()) {
    cfg.application.max_threads_count = static_cast<int>(share.cpus);
    log.Info(fmt::format("encoder threads: {} (max_threads_count 0, sized to the cpu share)", share.cpus));
  }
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
  const sigset_t stop_signals = BlockStopSignals();
  auto cfg = std::make_shared<Config>(New());
  if (auto err = ParseCommonConfig(cmd.config_path, *cfg))
    return FatalStartup("parse config err: " + err.message());
  // The overrides carry secrets (store keys, passwords): read now, they leave
  // the environment before any thread or child could see them.
  ForgetEnvironment(cfg->notes.overriding_variables);
  auto logger = MakeLogger(*cfg);
  if (!logger) return FatalStartup("can't create logger: " + logger.error().message());
  const std::shared_ptr<const Logger> log = *logger;

  // Deployments name the release they rolled out in VERSION; the binary's own
  // version stands in only when they say nothing.
  const std::string version = EnvOr("VERSION");
  std::fputs(fmt::format("version: {} \n", version.empty() ? CASTREL_VERSION : version).c_str(), stdout);
  std::fflush(stdout);
  const auto dir_lock = Preflight(*cfg, *log);
  if (!dir_lock) return FatalStartup("app - Run - " + dir_lock.error().message());

  SizeThreadsToCpuShare(*cfg, *log);
  const ImageLibraryGuard picture_work;
  auto tracing = InitTracing(Context::Background().WithLogger(log), *cfg, log);
  if (!tracing) return FatalStartup(tracing.error().message());
  const TracingGuard flush_tracing(*tracing, log);  // after the services have ended
  auto services = RunningServices::Build(cfg, log);
  if (!services) return FatalStartup(services.error().message());
  (*services)->Start();

  siginfo_t stop{};
  // Fails only when interrupted: every stop signal is blocked and taken here.
  while (sigwaitinfo(&stop_signals, &stop) < 0) continue;
  const int sig = stop.si_signo;
  // A service that failed after start asked for the stop itself: the worker
  // stops as on a signal, and ends with status 1.
  const bool failed = IsStopRequest(stop);
  log->Named("start castrel")
      ->Info("castrel stopping", {{"signal", sigabbrev_np(sig) ? sigabbrev_np(sig) : "?"},
                                  {"requested_by", failed ? "the worker, after a failure" : "a signal"}});
  (*services)->BeginStop(stop_signals);
  if (!(*services)->Stop()) {
    // A task worker outlived the bound (a call past its own deadline) and
    // may still be using the clients, the logger and the static objects of
    // gRPC and the picture library: destroying them under it could crash
    // the exit, and waiting for it would break the bound. Not seen in the
    // tests, where every stop joins its threads and returns.
    std::fflush(nullptr);
    std::_Exit(failed ? 1 : 0);
  }
  return failed ? 1 : 0;
}

}  // namespace castrel
