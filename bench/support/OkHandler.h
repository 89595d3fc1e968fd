// OkHandler — answers every "id" request with an empty result (SendSimpleOK).
#pragma once

#include <cstdint>

#include "orvmarshal/MessageRegistrar.h"

namespace orvbench {

// Replies inside HandleRequest without reading the params, so the handler does the same work
// whatever parameter count it was built to report.
class OkHandler : public orvmarshal::MessageHandlerBase {
 public:
  explicit OkHandler(std::uint32_t parameterCount = 0) : mParameterCount(parameterCount) {}
  bool HandleRequest(orvmarshal::Responder& responder, const orvcore::JSONArray&) const override {
    responder.SendSimpleOK();
    return true;
  }
  std::uint32_t GetParameterCount() const override { return mParameterCount; }
  bool IsNotification() const override { return false; }

 private:
  // Set only by the constructor; the handler's const methods keep no per-request state.
  std::uint32_t mParameterCount;
};

}  // namespace orvbench
