// An SFP client that could not be made: every call fails with the reason.
#pragma once

#include <memory>
#include <string>

#include "ports/ports.h"

namespace castrel {

class UnavailableSFP final : public SFP {
 public:
  explicit UnavailableSFP(std::string reason) : reason_(std::move(reason)) {}
  Error UploadFile(const Context&, const Uuid&, const std::string&) override { return Error::New(reason_); }
  Error CheckStatus(const Context&, const Uuid&) override { return Error::New(reason_); }

 private:
  std::string reason_;
};

inline std::shared_ptr<SFP> NewUnavailableSFP(std::string reason) {
  return std::make_shared<UnavailableSFP>(std::move(reason));
}

}  // namespace castrel
