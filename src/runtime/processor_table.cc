#include "runtime/processor_table.h"

#include "conversion/conversion.h"
#include "maintenance/maintenance.h"
#include "speech/speech.h"

namespace castrel {

ProcessorTable NewProcessorTable(std::shared_ptr<const Config> cfg, const ServicePorts& p,
                                 std::shared_ptr<const Logger> root_logger, std::shared_ptr<Tracer> tracer) {
  auto logger = root_logger->Named("castrel service");
  ProcessorTable table;
  table.emplace(std::string(kConvertTask),
                NewConvertTaskProcessor({cfg, p.s3_repository, p.orvo_api, p.task_service, p.capi, p.kms,
                                         p.cfgs_tool, logger, tracer}));
  table.merge(NewSpeechProcessors({cfg, p.s3_repository, p.orvo_api, p.task_service, p.capi, p.kms, p.conference,
                                   p.dlp_adapter, p.sfp_client, p.recognition, logger, tracer}));
  table.merge(NewMaintenanceProcessors({cfg, p.s3_repository, p.orvo_api, logger}));
  return table;
}

}  // namespace castrel
