// The SFP file drop is not part of this build: a client whose every call
// fails with a clear error, so start-up and the ports stay complete.
#pragma once

#include <memory>

#include "ports/ports.h"

namespace castrel {

class UnavailableSFP final : public SFP {
 public:
  Error UploadFile(const Context&, const Uuid&, const std::string&) override { return Unavailable(); }
  Result<std::string> CheckStatus(const Context&, const Uuid&) override { return Fail(Unavailable()); }

 private:
  static Error Unavailable() { return Error::New("the SFP file drop is not available in this build"); }
};

inline std::shared_ptr<SFP> NewUnavailableSFP() { return std::make_shared<UnavailableSFP>(); }

}  // namespace castrel
