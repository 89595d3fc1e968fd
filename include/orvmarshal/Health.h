// The health method — a built-in handler that tells a peer whether this
// server is serving or draining: the reserved method name "orvmarshal.health"
// (kHealthName), an "id" request with no parameters, answered with
//   {"status":"serving"}   or   {"status":"draining"}
// ("stopped" once the server it was made for is gone). A draining server
// still answers the requests of its open sessions but takes no new sessions;
// a client that sees "draining" goes elsewhere or waits for the next process.
//
// Opt-in, like the method list: nothing answers the name until a host
// registers the handler,
//   MessageRegistrar::Instance()->Register(kHealthName,
//       boost::make_shared<HealthHandler>(server.GetHealthProbe()));
// The registry is process-wide: one handler answers for one server (the one
// whose probe it holds), whichever server the request came through. It shows
// nothing but the status.
#pragma once

#include <cstdint>

#include "orvcore/JSON.h"
#include "orvmarshal/Export.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCServer.h"

namespace orvmarshal {

inline constexpr char kHealthName[] = "orvmarshal.health";

// HealthHandler — answers kHealthName from its probe. Shared by the registrar
// and every dispatch that runs it; the probe is fixed at construction and
// thread-safe, so any transport thread may run it at once. An empty probe
// answers "serving" (the process answers, so it serves).
class ORVMARSHAL_API HealthHandler : public MessageHandlerBase {
 public:
  explicit HealthHandler(HealthProbe probe);

  bool HandleRequest(Responder& responder, const orvcore::JSONArray& params) const override;
  std::uint32_t GetParameterCount() const override { return 0; }
  bool IsNotification() const override { return false; }

  HealthStatus GetStatus() const;

 private:
  const HealthProbe mProbe;  // set at construction, never changed
};

}  // namespace orvmarshal
