// The health method's handler.
#include "orvmarshal/Health.h"

#include <utility>

#include "orvmarshal/Sender.h"

namespace orvmarshal {

// Answers a request with an object whose "status" names the current health, asking the probe anew
// for each request and ignoring the parameters.
HealthHandler::HealthHandler(HealthProbe probe) : mProbe(std::move(probe)) {}

HealthStatus HealthHandler::GetStatus() const {
  // Without a probe, being able to answer at all counts as serving.
  return mProbe.empty() ? HealthStatus_kServing : mProbe();
}

bool HealthHandler::HandleRequest(Responder& responder, const orvcore::JSONArray&) const {
  orvcore::JSONValue answer = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*answer, "status",
                                      orvcore::MakeString(HealthStatusName(GetStatus())));
  responder.SendGeneralResult(answer);
  return true;
}

}  // namespace orvmarshal
