// The handlers the receive-path targets serve, registered once per process:
// "echo" (1 parameter, answered with it), "add" (2 integers, their sum, or an
// error when they are not integers), "count" (an "xid" method answered
// params[0] times, at most 8), "note" (a notification of 1 parameter) and
// "fail" (raises). Every answer is sent from the handler's own call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include "orvcore/JSON.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/Sender.h"
#include "support/Handlers.h"

namespace orvfuzz {

inline void RegisterDemoHandlers() {
  static const bool registered = [] {
    using orvtest::TestHandler;
    orvmarshal::MessageRegistrar& registrar = *orvmarshal::MessageRegistrar::Instance();
    auto echo = boost::make_shared<TestHandler>(1);
    echo->OnRequest([](orvmarshal::Responder& responder, const orvcore::JSONArray& params) {
      responder.SendGeneralResult(params[0]);
    });
    echo->OnRequestEx([](const boost::shared_ptr<orvmarshal::Pusher>& pusher, std::int64_t xid,
                         const orvcore::JSONArray& params) {
      pusher->SendResponseExGeneral(xid, params[0]);
    });
    registrar.Register("echo", echo);

    auto add = boost::make_shared<TestHandler>(2);
    add->OnRequest([](orvmarshal::Responder& responder, const orvcore::JSONArray& params) {
      const std::int64_t* a = params[0] ? boost::any_cast<std::int64_t>(params[0].get()) : nullptr;
      const std::int64_t* b = params[1] ? boost::any_cast<std::int64_t>(params[1].get()) : nullptr;
      if (a == nullptr || b == nullptr) {
        responder.SendError(-32602, u"add: two integers expected");
        return;
      }
      // Unsigned arithmetic: a sum that overflows wraps instead of being undefined.
      responder.SendGeneralResult(orvcore::MakeInt(static_cast<std::int64_t>(
          static_cast<std::uint64_t>(*a) + static_cast<std::uint64_t>(*b))));
    });
    registrar.Register("add", add);

    auto count = boost::make_shared<TestHandler>(1);
    count->OnRequestEx([](const boost::shared_ptr<orvmarshal::Pusher>& pusher, std::int64_t xid,
                          const orvcore::JSONArray& params) {
      const std::int64_t* n = params[0] ? boost::any_cast<std::int64_t>(params[0].get()) : nullptr;
      const std::int64_t times = n == nullptr ? 1 : std::max<std::int64_t>(0, std::min<std::int64_t>(*n, 8));
      for (std::int64_t i = 1; i <= times; ++i)
        pusher->SendResponseExGeneral(xid, orvcore::MakeInt(i));
    });
    registrar.Register("count", count);

    registrar.Register("note", boost::make_shared<TestHandler>(1, true));
    registrar.Register("fail", orvtest::MakeRaisingHandler(0, orvtest::Raise::kStdException));
    return true;
  }();
  (void)registered;
}

}  // namespace orvfuzz
