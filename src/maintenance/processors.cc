/*
 * Deletes a record's stored objects, or asks the video API in batches to give records an
 * organisation, through a table of task processors. Deletion goes from task metadata to
 * RecordPrefix, then listing, then removal, so a refused directory ends the task before the store
 * is asked for anything. Filling repeats one remote call until it reports no update. Neither
 * processor changes its own fields while it runs a task.
 */
#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "maintenance/maintenance.h"

namespace castrel {
namespace {

class DeleteRecordDataProcessor final : public TaskProcessor {
 public:
  // The logger is dereferenced here, so it must be set before the table is built.
  explicit DeleteRecordDataProcessor(const MaintenanceDeps& d)
      : cfg_(d.ports.cfg), repo_(d.ports.repo), log_(d.ports.logger->Named("process delete task")) {}

  Error Process(const Context& ctx, const CustomTask& task, const std::string&) override {
    auto meta = task.ConvertTaskMetadata();
    if (!meta) return meta.error();
    log_->Info(fmt::format("Start to process delete task with id {}", task.id.str()));
    // Either id can vouch for a one-element directory, the task's or the one in the metadata.
    auto prefix = RecordPrefix(meta->s3_data.path, {task.record_id, meta->record_id});
    if (!prefix) {
      log_->Error(prefix.error().message());
      return prefix.error();
    }
    auto keys = repo_->ListObjects(ctx, *prefix, cfg_->application.records_s3_id);
    if (!keys) {
      log_->Error(fmt::format("failed to list objects: {}", keys.error().message()));
      return keys.error();
    }
    // Not transactional: what was removed before a failure stays removed,
    // and running the task again removes the rest.
    for (const auto& key : *keys) {
      if (Error e = repo_->RemoveObject(ctx, key, meta->s3_data.id)) {
        log_->Error(fmt::format("failed to remove object: {}", e.message()));
        return e;
      }
    }
    // An empty listing skips the loop and also ends here, as success.
    return {};
  }

 private:
  std::shared_ptr<const Config> cfg_;
  std::shared_ptr<S3Repository> repo_;
  std::shared_ptr<const Logger> log_;
};

class FillRecordOrganizationProcessor final : public TaskProcessor {
 public:
  explicit FillRecordOrganizationProcessor(const MaintenanceDeps& d) : orvo_(d.ports.orvo), pause_(d.fill_pause) {}

  // The video API client logs its own failures; nothing is logged here.
  Error Process(const Context& ctx, const CustomTask&, const std::string&) override {
    // The first call goes out without a pause. Batches reporting 100, 40 and 0 make three calls
    // and two pauses.
    for (bool first = true;; first = false) {
      if (!first) PauseWithin(ctx);
      auto updated = orvo_->UpdateRecordsOrganization(ctx);
      if (!updated) return updated.error();
      if (*updated <= 0) return {};
    }
  }

 private:
  // A pause never outlasts the task's deadline; the next call then reports it.
  void PauseWithin(const Context& ctx) const {
    // With a 500 ms pause and 200 ms left, this sleeps 200 ms; a deadline already past makes the
    // sleep return at once.
    auto until = Context::Clock::now() + pause_;
    if (ctx.deadline()) until = std::min(until, *ctx.deadline());
    std::this_thread::sleep_until(until);
  }

  std::shared_ptr<OrvoAPI> orvo_;
  std::chrono::milliseconds pause_;
};

}  // namespace

Result<std::string> RecordPrefix(std::string_view source_key, const std::vector<Uuid>& record_ids) {
  const std::string dir = DirPath(source_key);
  std::vector<std::string_view> elements;
  for (size_t start = 0; start <= dir.size();) {
    // The min turns "not found" into the end of the text. For "a/b", start goes 0, 2, 4 and yields
    // "a" and "b".
    size_t end = std::min(dir.find('/', start), dir.size());
    const std::string_view e = std::string_view(dir).substr(start, end - start);
    if (!e.empty() && e != "." && e != "..") elements.push_back(e);
    start = end + 1;
  }
  // "<record id>/source.mp4": the directory is named after the record itself.
  const bool named_after_record =
      elements.size() == 1 && std::any_of(record_ids.begin(), record_ids.end(), [&](const Uuid& id) {
        return !id.IsNil() && elements.front() == id.str();
      });
  // "uploads" has one element and is refused unless it equals an id; "uploads/abc" has two and
  // passes without regard to the ids.
  if (elements.size() < kMinRecordDirElements && !named_after_record)
    return Failf("refusing to delete under {:?}: the directory of source {:?} is not the record's own (it needs at "
                 "least {} path elements, or to be named after the record)",
                 dir + "/", std::string(source_key), kMinRecordDirElements);
  return dir + "/";
}

ProcessorTable NewMaintenanceProcessors(MaintenanceDeps deps) {
  // Each processor copies the shared pointers it needs, so the table outlives deps.
  return {{std::string(kDeleteRecordDataTask), std::make_shared<DeleteRecordDataProcessor>(deps)},
          {std::string(kFillRecordOrganizationTask), std::make_shared<FillRecordOrganizationProcessor>(deps)}};
}

}  // namespace castrel
