// The maintenance subsystem's entry: what its processors need, and the
// factory start-up calls to put them in the processor table.
//
//  - "delete_record_data_task" removes every stored object inside the
//    directory of a record's source (keys listed in the records store,
//    removed from the record's own store, in listing order, stopping at the
//    first failed removal), once that directory passes RecordPrefix's test
//    of being the record's own;
//  - "fill_record_organization_task" asks the video API, batch after batch
//    with a pause between, to give records without an organisation one,
//    until a batch updates nothing.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ports/processor.h"
#include "ports/processor_ports.h"

namespace castrel {

struct MaintenanceDeps {
  ProcessorPorts ports;  // cfg, repo, orvo and logger are read
  // Pause between two organisation batches.
  std::chrono::milliseconds fill_pause = std::chrono::milliseconds(500);
};

// "delete_record_data_task" and "fill_record_organization_task".
ProcessorTable NewMaintenanceProcessors(MaintenanceDeps deps);

// The fewest path elements a record's directory has. A source directly under
// a shared folder ("uploads/one.mp4") has one, and its directory holds every
// other upload; a record's own directory sits at least one level below
// ("uploads/<record>/one.mp4"), or is the record's id itself
// ("<record id>/one.mp4"). The metadata names no other record, so the key's
// shape is all a task can judge sharing by.
inline constexpr size_t kMinRecordDirElements = 2;

// The listing prefix of a record's objects: the directory of the source key
// followed by "/", so a sibling directory that merely starts with the same
// text ("records/abc" beside "records/ab") is never part of it. Error: a
// directory of fewer than kMinRecordDirElements elements ("." and ".."
// not counted), which is taken for a shared one, unless it is the one
// element that is one of `record_ids` (the task's own record, nil ids
// ignored) in canonical text; nothing is listed or removed then.
Result<std::string> RecordPrefix(std::string_view source_key, const std::vector<Uuid>& record_ids);

}  // namespace castrel
