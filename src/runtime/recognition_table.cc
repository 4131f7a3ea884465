/*
 * Maps the configured speech-to-text name to a back-end factory and builds the back end it
 * selects. BackendDepsOf gathers what a factory needs from the service's ports, and
 * MakeRecognitionBackend then looks the name up in kBackends.
 */
#include "runtime/recognition_table.h"

#include "recognition/kafka/kafka_backend.h"
#include "recognition/kelvo/kelvo_backend.h"

namespace castrel {
namespace {

class NoProvider final : public RecognitionBackend {
 public:
  // "orvo" is thus a valid name at start-up, and the failure shows up per request instead.
  Error Request(const Context&, const RecognitionRequest&) override { return Error::New("No provider found"); }
  void Reported(const CustomTask&, const Error&, const Logger&) override {}
};

Result<std::shared_ptr<RecognitionBackend>> MakeNoProvider(const BackendDeps&) { return NoRecognitionProvider(); }

constexpr RecognitionBackendEntry kBackends[] = {
    {"kafka", MakeKafkaBackend},
    {"kelvo", MakeKelvoBackend},
    {"orvo", MakeNoProvider},
};

}  // namespace

std::span<const RecognitionBackendEntry> RecognitionBackends() { return kBackends; }

BackendDeps BackendDepsOf(std::shared_ptr<const Config> cfg, const ServicePorts& p,
                          std::shared_ptr<const Logger> logger, std::shared_ptr<CallDeadlines> deadlines) {
  return {.cfg = std::move(cfg),
          .repo = p.s3_repository,
          .orvo = p.orvo_api,
          .tasks = p.task_service,
          .capi = p.capi,
          .conference = p.conference,
          .dlp = p.dlp_adapter,
          .logger = std::move(logger),
          .deadlines = std::move(deadlines)};
}

std::shared_ptr<RecognitionBackend> NoRecognitionProvider() { return std::make_shared<NoProvider>(); }

Result<std::shared_ptr<RecognitionBackend>> MakeRecognitionBackend(const BackendDeps& deps) {
  const std::string& type = deps.cfg->application.speech_to_text_type;
  // The comparison is exact and case-sensitive: "kafka" finds its factory, while "Kafka" matches
  // nothing and ends in the error below.
  for (const auto& entry : kBackends)
    if (type == entry.name) return entry.make(deps);
  // A null pointer is a successful result here, so the caller has to test the pointer as well as
  // the Result.
  if (type.empty()) return std::shared_ptr<RecognitionBackend>();
  // Refused by the start-up checks before anything is built.
  return Failf("application.speech_to_text_type {:?} names no recognition channel", type);
}

}  // namespace castrel
