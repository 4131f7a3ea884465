/*
 * Narrows the shared bundle of ports to plain, non-owning pointers for one consumer each; only the
 * logger is handed over as an owner. Dlp needs `cfg` set, since it takes the address of a section
 * inside it.
 */
#include "results/backend_deps.h"

namespace castrel {

PublicationDeps BackendDeps::Publication(std::shared_ptr<const Logger> log) const {
  return {.repo = repo.get(),
          .orvo = orvo.get(),
          .tasks = tasks.get(),
          .capi = capi.get(),
          .deadlines = deadlines.get(),
          .log = std::move(log)};
}

DlpDeps BackendDeps::Dlp(std::shared_ptr<const Logger> log) const {
  return {.app = &cfg->application,
          .orvo = orvo.get(),
          .capi = capi.get(),
          .conference = conference.get(),
          .dlp = dlp.get(),
          .logger = std::move(log),
          .deadlines = deadlines.get()};
}

}  // namespace castrel
