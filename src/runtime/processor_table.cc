/*
 * Builds the table that maps a task type to the processor for it. One set of shared ports, with
 * one named child logger, goes to the convert, speech and maintenance factories, and what they
 * return is gathered into a single map handed back by value.
 */
#include "runtime/processor_table.h"

#include "conversion/conversion.h"
#include "maintenance/maintenance.h"
#include "ports/processor_ports.h"
#include "speech/speech.h"

namespace castrel {

ProcessorTable NewProcessorTable(std::shared_ptr<const Config> cfg, const ServicePorts& p,
                                 std::shared_ptr<const Logger> root_logger, std::shared_ptr<Tracer> tracer) {
  auto logger = root_logger->Named("castrel service");
  const ProcessorPorts ports{.cfg = cfg,
                             .repo = p.s3_repository,
                             .orvo = p.orvo_api,
                             .tasks = p.task_service,
                             .capi = p.capi,
                             .kms = p.kms,
                             .logger = logger,
                             .tracer = tracer};
  ProcessorTable table;
  table.emplace(std::string(kConvertTask), NewConvertTaskProcessor({.ports = ports, .policies = p.cfgs_tool}));
  // merge leaves a key alone when the table already has it, so a task type offered twice stays
  // with the processor added first.
  table.merge(NewSpeechProcessors({.ports = ports,
                                   .conference = p.conference,
                                   .dlp = p.dlp_adapter,
                                   .sfp = p.sfp_client,
                                   .recognition = p.recognition}));
  table.merge(NewMaintenanceProcessors({.ports = ports}));
  return table;
}

}  // namespace castrel
