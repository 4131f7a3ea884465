// castrel-devstack: the local peer stack. See tools/devstack/README.md.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "devstack/devstack.h"

namespace {

constexpr const char* kUsage =
    "usage: castrel-devstack [--listen HOST:PORT] [--control HOST:PORT] [--seed FILE.json] [--organization UUID]\n"
    "  --listen        gRPC address of all seven peer services (default 127.0.0.1:50051; port 0 picks one)\n"
    "  --control       HTTP+JSON control interface (default 127.0.0.1:8089; port 0 picks one)\n"
    "  --seed          a JSON file of collections loaded at start (same shape as POST /seed)\n"
    "  --organization  the organisation UpdateRecordsOrganization fills in\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace castrel::devstack;
  Options opts;
  opts.grpc_listen = "127.0.0.1:50051";
  opts.control_listen = "127.0.0.1:8089";
  std::string seed;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen" || a == "-listen") opts.grpc_listen = value();
    else if (a == "--control" || a == "-control") opts.control_listen = value();
    else if (a == "--seed" || a == "-seed") seed = value();
    else if (a == "--organization" || a == "-organization") opts.organization = value();
    else {
      std::cerr << (a == "--help" || a == "-h" ? "" : "unknown option " + a + "\n") << kUsage;
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }

  // Signals are taken by sigwait below, so block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto stack = Devstack::Start(opts);
  if (!stack) {
    std::cerr << "castrel-devstack: " << stack.error().message() << "\n";
    return 1;
  }
  if (!seed.empty()) {
    std::ifstream in(seed);
    json doc = json::parse(in, nullptr, false);
    auto r = doc.is_discarded() ? castrel::Result<json>(castrel::Failf("{} is not JSON", seed)) : (*stack)->state().Seed(doc);
    if (!r) {
      std::cerr << "castrel-devstack: seed: " << r.error().message() << "\n";
      return 1;
    }
  }
  std::printf("grpc listening on %s\n", (*stack)->grpc_address().c_str());
  std::printf("control listening on http://%s:%d\n",
              opts.control_listen.substr(0, opts.control_listen.rfind(':')).c_str(), (*stack)->control_port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&sigs, &sig);
  return 0;
}
