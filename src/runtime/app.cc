#include "runtime/app.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>

#include <wand/MagickWand.h>
#include <fmt/format.h>

#include "base/uuid.h"
#include "config/config.h"
#include "ops/logging/logger.h"
#include "runtime/service.h"

namespace castrel {
namespace {

constexpr const char* kUsage =
    "Usage of castrel:\n"
    "  -config string\n"
    "    \tspecify config file to use\n"
    "  -env string\n"
    "    \tConfig file path (default \"./deployments/envs/.env.yaml\")\n";

// A start-up failure: one line on stderr prefixed with the local date and
// time, then status 1.
int FatalStartup(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  std::fflush(stderr);
  return 1;
}

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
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

  std::fputs(fmt::format("version: {} \n", EnvOr("VERSION")).c_str(), stdout);
  std::fflush(stdout);

  MagickWandGenesis();
  const Context root = Context::Background().WithLogger(log);

  ServicePorts ports;
  auto service = NewCastrelService(cfg, ports, log, NoopTracer());

  std::thread([service, log] {
    if (auto err = service->Start()) log->Error(err.message());
  }).detach();

  int sig = 0;
  sigwait(&stop_signals, &sig);

  if (auto err = service->DeleteAllRecordsDir()) log->Error(err.message());
  MagickWandTerminus();
  std::fflush(nullptr);
  // Running tasks are abandoned on purpose; skip static destructors that
  // detached workers may still be using.
  std::_Exit(0);
}

}  // namespace castrel
