// castrel-devstack: the local peer stack. See tools/devstack/README.md.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "devstack/console.h"
#include "devstack/delivery.h"
#include "devstack/devstack.h"
#include "devstack/kafka_broker.h"
#include "devstack/recogniser.h"
#include "devstack/recognition_topics.h"
#include "storage/s3_client.h"

namespace {

constexpr const char* kUsage =
    "usage: castrel-devstack [--listen HOST:PORT] [--control HOST:PORT] [--seed FILE.json] [--organization UUID]\n"
    "  --listen        gRPC address of all seven peer services (default 127.0.0.1:50051; port 0 picks one)\n"
    "  --control       HTTP+JSON control interface (default 127.0.0.1:8089; port 0 picks one)\n"
    "  --seed          a JSON file of collections loaded at start (same shape as POST /seed)\n"
    "  --organization  the organisation UpdateRecordsOrganization fills in\n"
    "  --kafka-topic   NAME:PARTITIONS, a topic made on the Kafka broker at start (repeatable)\n"
    "  --no-backends   serve only the gRPC peers: no Kafka broker, SFP or kelvo service\n"
    "  --speech-s3     HOST:PORT of the S3 store the recogniser reads packages from and kelvo writes results to\n"
    "                  (keys from the environment: S3_ACCESS_KEY, S3_SECRET_KEY)\n"
    "  --speech-bucket that store's bucket (default speech-to-text)\n"
    "  --requests-topic, --results-topic  the Kafka recognition topics (default speech-to-text-in-events,\n"
    "                  speech-to-text-out-events)\n"
    "  --canned-recognition  answer a fixed result instead of recognising speech\n";

}  // namespace

// Reads the flags, starts the back ends, the console and the stack, loads the seed, prints the
// addresses and then sleeps until SIGINT or SIGTERM. Cleaning up is left to the destructors of the
// locals, so the order in which they are declared matters. The exit status is 0 after a signal or
// --help, 1 when something fails to start or seed, and 2 for bad usage.
int main(int argc, char** argv) {
  using namespace castrel::devstack;
  Options opts;
  // Options itself defaults to port 0 for both addresses; the program uses fixed ports unless told
  // otherwise.
  opts.grpc_listen = "127.0.0.1:50051";
  opts.control_listen = "127.0.0.1:8089";
  std::string seed;
  std::vector<std::string> topics;
  bool backends = true;
  std::string speech_s3, speech_bucket = "speech-to-text";
  RecogniserOptions recognition;
  RecognitionTopics::Options topic_names;
  ConsoleOptions console_opts;
  console_opts.node_modules = CASTREL_NODE_MODULES;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the operand of the current flag and moves `i` onto it, so the loop does not read it as
    // a flag: for --listen at index 1 it returns argv[2] and leaves `i` at 2. Nothing has been
    // started yet, so exiting on the spot leaves nothing behind.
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
    else if (a == "--kafka-topic") topics.push_back(value());
    else if (a == "--no-backends") backends = false;
    else if (a == "--speech-s3") speech_s3 = value();
    else if (a == "--speech-bucket") speech_bucket = value();
    else if (a == "--requests-topic") topic_names.requests_topic = value();
    else if (a == "--results-topic") topic_names.results_topic = value();
    else if (a == "--canned-recognition") recognition.canned = true;
    else if (ParseConsoleFlag(a, value, &console_opts)) continue;
    else {
      std::cerr << (a == "--help" || a == "-h" ? "" : "unknown option " + a + "\n") << kUsage << kConsoleUsage;
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }

  // Signals are taken by sigwait below, so block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Threads inherit this mask. If one had the signals unblocked, SIGINT could end the process
  // there by its default action, and no destructor would run, leaving the CA directory behind.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // The recognition back ends. The SFP service's CA lives in a directory of
  // its own, removed on the way out. The recogniser outlives the back ends
  // that queue work on it; the Kafka back end goes before its broker.
  std::unique_ptr<Recogniser> recogniser;
  std::unique_ptr<KafkaBroker> kafka;
  std::unique_ptr<SfpService> sfp;
  std::unique_ptr<KelvoService> kelvo;
  std::unique_ptr<RecognitionTopics> recognition_topics;
  std::string ca_dir;
  // Holds a pointer because the path is not known yet; it is read on the way out, so every later
  // return from main removes the directory. With --no-backends the path stays empty and nothing is
  // removed. The error_code form keeps a failed removal from throwing in a destructor.
  struct RemoveDir {
    std::string* dir;
    ~RemoveDir() {
      std::error_code ec;
      if (!dir->empty()) std::filesystem::remove_all(*dir, ec);
    }
  } remove_ca{&ca_dir};
  auto fail = [](const castrel::Error& e) {
    std::cerr << "castrel-devstack: " << e.message() << "\n";
    return 1;
  };
  if (backends) {
    auto k = KafkaBroker::Start();
    if (!k) return fail(k.error());
    kafka = std::move(*k);
    for (const auto& t : topics) {
      auto colon = t.rfind(':');
      // "events:3" makes "events" with 3 partitions. Without a colon the whole text is the name
      // and there is 1 partition; a count that is not a positive number, as in "events:x", also
      // becomes 1.
      int parts = colon == std::string::npos ? 1 : std::atoi(t.c_str() + colon + 1);
      if (auto e = kafka->CreateTopic(t.substr(0, colon), parts > 0 ? parts : 1)) return fail(e);
    }
    auto dir = castrel::MakeTempDirectory("/tmp", "castrel-devstack-ca-");
    if (!dir) return fail(dir.error());
    // Set before the CA is made, so that a failure in MakeTestCA still removes the directory.
    ca_dir = std::move(*dir);
    auto ca = MakeTestCA(ca_dir);
    if (!ca) return fail(ca.error());
    auto s = SfpService::Start(*ca);
    if (!s) return fail(s.error());
    sfp = std::move(*s);
    // Stays null without --speech-s3, and the recogniser is then made with no store.
    std::shared_ptr<castrel::S3Client> store;
    if (!speech_s3.empty()) {
      // getenv gives null for an unset variable, and a std::string must not be built from null, so
      // an unset key is passed on as an empty one.
      const char* access = std::getenv("S3_ACCESS_KEY");
      const char* secret = std::getenv("S3_SECRET_KEY");
      auto c = castrel::S3Client::New("speech-to-text", speech_bucket,
                                      {.host = speech_s3, .access_key = access ? access : "",
                                       .secret_key = secret ? secret : ""});
      if (!c) return fail(c.error());
      store = *c;
    }
    recogniser = std::make_unique<Recogniser>(recognition, store);
    auto kv = KelvoService::Start("127.0.0.1", recogniser.get());
    if (!kv) return fail(kv.error());
    kelvo = std::move(*kv);
    // A recognition topic that --kafka-topic already made keeps the partition count given there;
    // otherwise it gets one partition.
    for (const auto& t : {topic_names.requests_topic, topic_names.results_topic})
      (void)kafka->CreateTopic(t, 1);  // an error here means it exists already
    // The broker's address exists only once it runs, so it can't be set along with the topic
    // names.
    topic_names.bootstrap = kafka->bootstrap();
    auto rt = RecognitionTopics::Start(topic_names, recogniser.get());
    if (!rt) return fail(rt.error());
    recognition_topics = std::move(*rt);
    // Runs inside Devstack::Start, when all the back ends exist, and hands out plain pointers to
    // them. With --no-backends it is never set, and Start skips it.
    opts.extra_routes = [&](httplib::Server& control) {
      AddDeliveryRoutes(control, kafka.get(), sfp.get(), kelvo.get());
      AddRecogniserRoutes(control, recogniser.get(), recognition_topics.get());
    };
  }

  auto console = NewConsole(console_opts);
  if (!console) return fail(console.error());
  opts.state_routes = [&](httplib::Server& control, State& state) { AddConsoleRoutes(control, state, *console); };

  // Declared after the back ends, so it is destroyed first and its control routes are gone before
  // the objects they point to.
  auto stack = Devstack::Start(opts);
  if (!stack) {
    std::cerr << "castrel-devstack: " << stack.error().message() << "\n";
    return 1;
  }
  // The servers already answer at this point, so a client that connects early can find the state
  // unseeded. One that waits for the printed addresses sees the seed in place.
  if (!seed.empty()) {
    std::ifstream in(seed);
    json doc = json::parse(in, nullptr, false);
    // A file that cannot be opened reads as empty input, which does not parse, so it too is
    // reported as not JSON.
    auto r = doc.is_discarded() ? castrel::Result<json>(castrel::Failf("{} is not JSON", seed)) : (*stack)->state().Seed(doc);
    if (!r) {
      std::cerr << "castrel-devstack: seed: " << r.error().message() << "\n";
      return 1;
    }
  }
  // The back ends first: the control line stays the last one printed.
  if (backends) {
    std::printf("kafka bootstrap %s\n", kafka->bootstrap().c_str());
    std::printf("sfp upload_file_url %s\n", sfp->upload_url().c_str());
    std::printf("sfp status_url %s\n", sfp->status_url().c_str());
    std::printf("sfp ca %s/ca.pem, client cert %s/client.pem, client key %s/client.key\n", ca_dir.c_str(),
                ca_dir.c_str(), ca_dir.c_str());
    std::printf("kelvo address %s\n", kelvo->address().c_str());
    std::printf("recognition requests %s, results %s\n", topic_names.requests_topic.c_str(),
                topic_names.results_topic.c_str());
    std::printf("recogniser %s, speech store %s\n",
                recognition.canned ? "canned" : recognition.recogniser.c_str(),
                speech_s3.empty() ? "none" : ("http://" + speech_s3 + "/" + speech_bucket).c_str());
  }
  std::printf("grpc listening on %s\n", (*stack)->grpc_address().c_str());
  std::printf("console on http://%s:%d/console/\n",
              opts.control_listen.substr(0, opts.control_listen.rfind(':')).c_str(), (*stack)->control_port());
  std::printf("control listening on http://%s:%d\n",
              opts.control_listen.substr(0, opts.control_listen.rfind(':')).c_str(), (*stack)->control_port());
  // Into a pipe stdout is fully buffered, and main is about to block; without the flush a parent
  // process waiting for these lines would get none.
  std::fflush(stdout);

  int sig = 0;
  // Returning from here runs the destructors: the stack stops first, then the CA directory is
  // removed, and the back ends follow, with the recogniser last.
  sigwait(&sigs, &sig);
  return 0;
}
