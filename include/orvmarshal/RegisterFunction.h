// RegisterFunction, RegisterNotification — handlers made from plain functions:
//
//   orvmarshal::RegisterFunction("add", [](std::int64_t a, std::int64_t b) { return a + b; });
//   orvmarshal::RegisterFunction("count", [](orvmarshal::StreamWriter out, std::int64_t n) {
//     for (std::int64_t i = 1; i <= n; ++i) out.Write(i);
//   });
//   orvmarshal::RegisterFunction("whoami", [](const orvtransport::PeerInfo& peer) {
//     return peer.uid.value_or(0);
//   }, orvmarshal::access::SameUser());
//   orvmarshal::RegisterNotification("tick", [](std::int64_t n) { ... });
//
// The parameter count is the function's, without what leads: a StreamWriter
// first (an "xid" function), then a const orvtransport::PeerInfo& (the
// caller, as its session tells: Access.h), in that order, take no JSON
// parameter and are not counted in the method list. Each JSON parameter is
// read with Convert (JSONConvert.h); one of the wrong kind or out of range is
// answered with ErrorCode_kInvalidParams (-32602) and a text naming it,
// counting from 0 as JSON does: "add: parameter 1: expected an integer, got a
// string" for {2, "three"}. The function is then not called. The return value
// is written with Convert; a function returning void answers with {}
// (SendSimpleOK). To answer with an error of its own, a function throws
// HandlerError(code, message); anything else it throws is answered with
// -10000 "Got std::exception '...'".
//
// A function whose first parameter is a StreamWriter serves "xid" requests:
// it answers through the writer as often as it likes, now or later from a
// copy on another thread; the stream ends when the function has returned and
// no copy of the writer is left (or at StreamWriter::Complete). Whatever it
// throws before returning is sent as one error answer (as above: -32602, the
// HandlerError's code, else -10000), since an "xid" caller would otherwise
// wait for ever. A notification's function that throws, or whose parameters
// do not convert, is dropped.
//
// An AccessRule given with the function (Access.h) is asked before the
// parameters are read: a refused "id" or "xid" request is answered with
// ErrorCode_kAccessDenied (-32001) "Access denied", a refused notification is
// dropped, each is traced under orvmarshal at level 5 with the peer and the
// rule, and the method list shows the function only to peers the rule admits.
//
// Registration raises std::invalid_argument when a handler is already
// registered under the name (the registrar keeps the first), and
// std::logic_error after MessageRegistrar::TerminateInstance.
//
// Threads: handlers run on transport threads, possibly concurrently; the
// function (and the rule's predicate) must be safe to call at once (a
// mutable lambda's state is not guarded). Register from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "orvcore/JSON.h"
#include "orvmarshal/Access.h"
#include "orvmarshal/ErrorCodes.h"
#include "orvmarshal/Export.h"
#include "orvmarshal/JSONConvert.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/MethodList.h"
#include "orvmarshal/Sender.h"
#include "orvtransport/Transport.h"

namespace orvmarshal {

// Thrown by a function to answer with its own error code and UTF-8 message.
class ORVMARSHAL_API HandlerError : public std::runtime_error {
 public:
  HandlerError(std::int32_t code, const std::string& message);
  ~HandlerError() override;
  std::int32_t Code() const { return mCode; }

 private:
  std::int32_t mCode;
};

namespace detail {
class RequestControl;
class StreamEnd;
}  // namespace detail

// The answers of one "xid" request. Copyable (copies share the session's
// Pusher); any thread; false when the session is gone or refused the answer,
// or the client cancelled the request (or there is no Pusher: a dispatch
// without a server).
//
// The writer a stream function gets ends the stream (tells a client that
// announced "end" that no answer follows) when the function has returned
// and no copy of it is left, or at Complete, whichever comes first; a writer
// the host makes from a Pusher ends nothing by itself.
class ORVMARSHAL_API StreamWriter {
 public:
  StreamWriter(boost::shared_ptr<Pusher> pusher, std::int64_t xid);
  ~StreamWriter();
  StreamWriter(const StreamWriter&);
  StreamWriter& operator=(const StreamWriter&);

  template <class T>
  bool Write(const T& answer) const {
    return WriteJSON(ToJSON(answer));
  }
  bool WriteJSON(orvcore::JSONValue answer) const;
  bool Fail(std::int32_t code, const std::string& message) const;
  // Ends the stream now; later writes are not sent. True when the end was
  // sent (a client with the extension, once).
  bool Complete() const;

  std::int64_t GetRequestID() const { return mXid; }
  bool IsDisconnected() const;
  // The client cancelled the request (or its session closed): stop writing.
  bool IsCancelled() const;
  // callback runs once at the cancel, as Responder::OnCancel.
  void OnCancel(boost::function<void()> callback) const;
  // The deadline the client sent; false when none.
  bool GetDeadline(std::chrono::steady_clock::time_point& deadline) const;

  // The writer a stream function gets: it ends the stream when its last
  // copy goes.
  static StreamWriter Ending(boost::shared_ptr<Pusher> pusher, std::int64_t xid);

 private:
  boost::shared_ptr<Pusher> mPusher;
  std::int64_t mXid;
  boost::shared_ptr<detail::RequestControl> mControl;  // empty without the extension
  boost::shared_ptr<detail::StreamEnd> mEnd;           // shared by the copies; may be empty
};

namespace detail {

// A parameter that does not convert: answered with ErrorCode_kInvalidParams.
class ORVMARSHAL_API ParameterError : public ConversionError {
 public:
  explicit ParameterError(const std::string& text);
  ~ParameterError() override;
};

// What every function handler shares: its name, count, kind and access rule,
// and the texts of its errors. Owned by the registrar; called on transport
// threads.
class ORVMARSHAL_API FunctionHandlerBase : public MessageHandlerBase,
                                           public MethodKindSource,
                                           public AccessCheck {
 public:
  ~FunctionHandlerBase() override;
  std::uint32_t GetParameterCount() const override { return mParameterCount; }
  bool IsNotification() const override { return mKind == MethodKind_kNotification; }
  MethodKind GetMethodKind() const override { return mKind; }
  bool Admits(const orvtransport::PeerInfo& peer) const override;

 protected:
  FunctionHandlerBase(std::string name, std::size_t parameterCount, MethodKind kind,
                      AccessRule rule);

  // The caller's session is needed: for a PeerInfo parameter or a rule.
  bool NeedsPeer(bool takesPeer) const { return takesPeer || !mRule.IsOpen(); }
  // Asks the rule; a refusal is traced (the caller answers it).
  bool Allows(const orvtransport::PeerInfo& peer) const {
    return mRule.IsOpen() || AllowsRuled(peer);
  }

  template <class T>
  T Parameter(const orvcore::JSONArray& params, std::size_t index) const {
    try {
      return Convert<T>::From(params[index]);
    } catch (const ConversionError& error) {
      ThrowParameterError(index, error);
    }
  }
  // ParameterError "add: parameter 1: <reason>" (counting from 0).
  [[noreturn]] void ThrowParameterError(std::size_t index, const std::exception& error) const;
  void SendRefusal(Responder& responder) const;
  void SendInvalidParams(Responder& responder, const ParameterError& error) const;
  void SendHandlerError(Responder& responder, const HandlerError& error) const;
  // An "xid" request's failure (called in a catch block), sent as one error
  // answer.
  void SendStreamFailure(const StreamWriter& writer) const;

  const std::string mName;

 private:
  bool AllowsRuled(const orvtransport::PeerInfo& peer) const;

  const std::uint32_t mParameterCount;
  const MethodKind mKind;
  const AccessRule mRule;
};

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  typedef R Result;
  typedef std::tuple<std::decay_t<A>...> Arguments;
};
template <class R, class... A>
struct Signature<R(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};

// What leads a function's JSON parameters: a StreamWriter, then a PeerInfo.
template <class Arguments>
struct Leading {
  static constexpr bool kWriter = false;
  static constexpr bool kPeer = false;
  typedef Arguments Parameters;
};
template <class... A>
struct Leading<std::tuple<orvtransport::PeerInfo, A...> > {
  static constexpr bool kWriter = false;
  static constexpr bool kPeer = true;
  typedef std::tuple<A...> Parameters;
};
template <class... A>
struct Leading<std::tuple<StreamWriter, A...> > {
  static constexpr bool kWriter = true;
  static constexpr bool kPeer = false;
  typedef std::tuple<A...> Parameters;
};
template <class... A>
struct Leading<std::tuple<StreamWriter, orvtransport::PeerInfo, A...> > {
  static constexpr bool kWriter = true;
  static constexpr bool kPeer = true;
  typedef std::tuple<A...> Parameters;
};

// Calls function with lead... and then the parameters, each moved out of
// arguments.
template <class F, class Tuple, std::size_t... I, class... Lead>
decltype(auto) CallWith(F& function, Tuple& arguments, std::index_sequence<I...>,
                        const Lead&... lead) {
  return function(lead..., std::get<I>(std::move(arguments))...);
}

template <class F, class R, bool kPeer, class Parameters>
class RequestFunction;
template <class F, class R, bool kPeer, class... A>
class RequestFunction<F, R, kPeer, std::tuple<A...> > : public FunctionHandlerBase {
 public:
  RequestFunction(std::string name, F function, AccessRule rule)
      : FunctionHandlerBase(std::move(name), sizeof...(A), MethodKind_kRequest, std::move(rule)),
        mFunction(std::move(function)) {}

  bool HandleRequest(Responder& responder, const orvcore::JSONArray& params) const override {
    const orvtransport::SessionPtr session =
        NeedsPeer(kPeer) ? responder.GetSession() : orvtransport::SessionPtr();
    const orvtransport::PeerInfo& peer = PeerOf(session);
    if (!Allows(peer)) {
      SendRefusal(responder);
      return true;
    }
    try {
      Invoke(responder, peer, params, std::index_sequence_for<A...>());
    } catch (const ParameterError& error) {
      SendInvalidParams(responder, error);
    } catch (const HandlerError& error) {
      SendHandlerError(responder, error);
    }
    return true;
  }

 private:
  template <std::size_t... I>
  void Invoke(Responder& responder, [[maybe_unused]] const orvtransport::PeerInfo& peer,
              const orvcore::JSONArray& params, std::index_sequence<I...> order) const {
    // Braces: the parameters are read in order, so the first bad one is named.
    std::tuple<A...> arguments{Parameter<A>(params, I)...};
    if constexpr (std::is_void<R>::value) {
      if constexpr (kPeer)
        CallWith(mFunction, arguments, order, peer);
      else
        CallWith(mFunction, arguments, order);
      responder.SendSimpleOK();
    } else if constexpr (kPeer) {
      responder.SendGeneralResult(ToJSON(CallWith(mFunction, arguments, order, peer)));
    } else {
      responder.SendGeneralResult(ToJSON(CallWith(mFunction, arguments, order)));
    }
  }

  mutable F mFunction;
};

template <class F, bool kPeer, class Parameters>
class StreamFunction;
template <class F, bool kPeer, class... A>
class StreamFunction<F, kPeer, std::tuple<A...> > : public FunctionHandlerBase {
 public:
  StreamFunction(std::string name, F function, AccessRule rule)
      : FunctionHandlerBase(std::move(name), sizeof...(A), MethodKind_kRequestEx,
                            std::move(rule)),
        mFunction(std::move(function)) {}

  bool HandleRequestEx(const boost::shared_ptr<Pusher>& pusher, std::int64_t xid,
                       const orvcore::JSONArray& params) const override {
    StreamWriter writer = StreamWriter::Ending(pusher, xid);
    const orvtransport::SessionPtr session =
        NeedsPeer(kPeer) && pusher ? pusher->GetSession() : orvtransport::SessionPtr();
    const orvtransport::PeerInfo& peer = PeerOf(session);
    if (!Allows(peer)) {
      writer.Fail(ErrorCode_kAccessDenied, kAccessDeniedText);
      return true;
    }
    try {
      Invoke(writer, peer, params, std::index_sequence_for<A...>());
    } catch (...) {
      SendStreamFailure(writer);
    }
    return true;  // the stream ends once the last copy of writer goes
  }

 private:
  template <std::size_t... I>
  void Invoke(const StreamWriter& writer, [[maybe_unused]] const orvtransport::PeerInfo& peer,
              const orvcore::JSONArray& params, std::index_sequence<I...> order) const {
    std::tuple<A...> arguments{Parameter<A>(params, I)...};
    if constexpr (kPeer)
      CallWith(mFunction, arguments, order, writer, peer);
    else
      CallWith(mFunction, arguments, order, writer);
  }

  mutable F mFunction;
};

template <class F, bool kPeer, class Parameters>
class NotificationFunction;
template <class F, bool kPeer, class... A>
class NotificationFunction<F, kPeer, std::tuple<A...> > : public FunctionHandlerBase {
 public:
  NotificationFunction(std::string name, F function, AccessRule rule)
      : FunctionHandlerBase(std::move(name), sizeof...(A), MethodKind_kNotification,
                            std::move(rule)),
        mFunction(std::move(function)) {}

  bool HandleNotification(const orvtransport::SessionPtr& session,
                          const orvcore::JSONArray& params) const override {
    const orvtransport::PeerInfo& peer = PeerOf(session);
    if (!Allows(peer))
      return true;  // nobody to answer: the refusal is traced
    Invoke(peer, params, std::index_sequence_for<A...>());
    return true;
  }

 private:
  template <std::size_t... I>
  void Invoke([[maybe_unused]] const orvtransport::PeerInfo& peer,
              const orvcore::JSONArray& params, std::index_sequence<I...> order) const {
    std::tuple<A...> arguments{Parameter<A>(params, I)...};
    if constexpr (kPeer)
      CallWith(mFunction, arguments, order, peer);
    else
      CallWith(mFunction, arguments, order);
  }

  mutable F mFunction;
};

}  // namespace detail

// Registers handler under name; raises as RegisterFunction does when the
// name is taken (the registrar then keeps the first) or the registrar is gone.
ORVMARSHAL_API void RegisterHandler(const std::string& name,
                                    const boost::shared_ptr<MessageHandlerBase>& handler);

template <class F>
void RegisterFunction(const std::string& name, F function, AccessRule rule = AccessRule()) {
  typedef detail::Signature<std::decay_t<F> > Signature;
  typedef detail::Leading<typename Signature::Arguments> Leading;
  typedef typename Leading::Parameters Parameters;
  if constexpr (Leading::kWriter) {
    static_assert(std::is_void<typename Signature::Result>::value,
                  "an \"xid\" function answers through its StreamWriter and returns void");
    RegisterHandler(name, boost::make_shared<detail::StreamFunction<std::decay_t<F>, Leading::kPeer,
                                                                    Parameters> >(
                              name, std::move(function), std::move(rule)));
  } else {
    RegisterHandler(name, boost::make_shared<detail::RequestFunction<
                              std::decay_t<F>, typename Signature::Result, Leading::kPeer,
                              Parameters> >(name, std::move(function), std::move(rule)));
  }
}

template <class F>
void RegisterNotification(const std::string& name, F function, AccessRule rule = AccessRule()) {
  typedef detail::Signature<std::decay_t<F> > Signature;
  typedef detail::Leading<typename Signature::Arguments> Leading;
  static_assert(std::is_void<typename Signature::Result>::value,
                "a notification gets no answer: its function returns void");
  static_assert(!Leading::kWriter, "a notification gets no answer: it takes no StreamWriter");
  RegisterHandler(name, boost::make_shared<detail::NotificationFunction<
                            std::decay_t<F>, Leading::kPeer, typename Leading::Parameters> >(
                            name, std::move(function), std::move(rule)));
}

}  // namespace orvmarshal
