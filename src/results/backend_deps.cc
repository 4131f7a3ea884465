#include "results/backend_deps.h"

namespace castrel {

PublicationDeps BackendDeps::Publication(std::shared_ptr<const Logger> log) const {
  return {.repo = ports.repo.get(),
          .orvo = ports.orvo.get(),
          .tasks = ports.tasks.get(),
          .capi = ports.capi.get(),
          .deadlines = deadlines.get(),
          .log = std::move(log)};
}

DlpDeps BackendDeps::Dlp(std::shared_ptr<const Logger> log) const {
  return {.app = &ports.cfg->application,
          .orvo = ports.orvo.get(),
          .capi = ports.capi.get(),
          .conference = conference.get(),
          .dlp = dlp.get(),
          .logger = std::move(log),
          .deadlines = deadlines.get()};
}

}  // namespace castrel
