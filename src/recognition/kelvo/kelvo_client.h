// The kelvo recognition service over HTTP: the start request for a package
// and the state query of a step.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http_client/http_call.h"
#include "ports/ports.h"

namespace castrel {

struct KelvoClientOptions {
  std::string address;  // application.kelvo_address
  HttpLimits limits = {};
  // Checked while a call waits: true ends it (the shutdown grace is over).
  std::function<bool()> abort = {};
};

std::shared_ptr<KelvoAPI> NewKelvoClient(KelvoClientOptions options);

// The members `names` of a kelvo answer, each a text ("" when absent or
// null); anything else in the document is ignored, a member of another type
// or a body that is not a JSON object fails.
Result<std::vector<std::string>> DecodeKelvoAnswer(const std::string& body, const std::vector<const char*>& names);

}  // namespace castrel
