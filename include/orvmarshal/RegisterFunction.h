// RegisterFunction, RegisterNotification — handlers made from plain functions:
//
//   orvmarshal::RegisterFunction("add", [](std::int64_t a, std::int64_t b) { return a + b; });
//   orvmarshal::RegisterFunction("count", [](orvmarshal::StreamWriter out, std::int64_t n) {
//     for (std::int64_t i = 1; i <= n; ++i) out.Write(i);
//   });
//   orvmarshal::RegisterNotification("tick", [](std::int64_t n) { ... });
//
// The parameter count is the function's (a leading StreamWriter apart); each
// parameter is read with Convert (JSONConvert.h), so a parameter of the wrong
// kind raises ConversionError "add: parameter 2: expected an integer, got a
// string", which the caller gets as -10000 "Got std::exception '...'". The
// return value is written with Convert; a function returning void answers
// with {} (SendSimpleOK). To answer with an error of its own, a function
// throws HandlerError(code, message).
//
// A function whose first parameter is a StreamWriter serves "xid" requests:
// it answers through the writer as often as it likes, now or later from a
// copy on another thread. Whatever it throws before returning is sent as one
// error answer (the HandlerError's code, else -10000 with the text above),
// since an "xid" caller would otherwise wait for ever.
//
// Registration raises std::invalid_argument when a handler is already
// registered under the name (the registrar keeps the first), and
// std::logic_error after MessageRegistrar::TerminateInstance.
//
// Threads: handlers run on transport threads, possibly concurrently; the
// function must be safe to call at once (a mutable lambda's state is not
// guarded). Register from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "orvcore/JSON.h"
#include "orvmarshal/Export.h"
#include "orvmarshal/JSONConvert.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/MethodList.h"
#include "orvmarshal/Sender.h"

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

// The answers of one "xid" request. Copyable (copies share the session's
// Pusher); any thread; false when the session is gone or refused the answer.
class ORVMARSHAL_API StreamWriter {
 public:
  StreamWriter(boost::shared_ptr<Pusher> pusher, std::int64_t xid);

  template <class T>
  bool Write(const T& answer) const {
    return mPusher->SendResponseExGeneral(mXid, ToJSON(answer));
  }
  bool Fail(std::int32_t code, const std::string& message) const;

  std::int64_t GetRequestID() const { return mXid; }
  bool IsDisconnected() const;

 private:
  boost::shared_ptr<Pusher> mPusher;
  std::int64_t mXid;
};

namespace detail {

// What every function handler shares: its name, count and kind, and the
// texts of its errors. Owned by the registrar; called on transport threads.
class ORVMARSHAL_API FunctionHandlerBase : public MessageHandlerBase {
 public:
  ~FunctionHandlerBase() override;
  std::uint32_t GetParameterCount() const override { return mParameterCount; }
  bool IsNotification() const override { return mNotification; }

 protected:
  FunctionHandlerBase(std::string name, std::size_t parameterCount, bool notification);

  template <class T>
  T Parameter(const orvcore::JSONArray& params, std::size_t index) const {
    try {
      return Convert<T>::From(params[index]);
    } catch (const ConversionError& error) {
      ThrowParameterError(index, error);
    }
  }
  // "add: parameter 2: <reason>" (counting from 1).
  [[noreturn]] void ThrowParameterError(std::size_t index, const std::exception& error) const;
  void SendHandlerError(Responder& responder, const HandlerError& error) const;
  // An "xid" request's failure, sent as one error answer.
  void SendStreamFailure(const StreamWriter& writer) const;

  const std::string mName;

 private:
  const std::uint32_t mParameterCount;
  const bool mNotification;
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

template <class Tuple>
struct StartsWithWriter : std::false_type {};
template <class... A>
struct StartsWithWriter<std::tuple<StreamWriter, A...> > : std::true_type {};

template <class F, class R, class Arguments>
class RequestFunction;
template <class F, class R, class... A>
class RequestFunction<F, R, std::tuple<A...> > : public FunctionHandlerBase,
                                                  public MethodKindSource {
 public:
  RequestFunction(std::string name, F function)
      : FunctionHandlerBase(std::move(name), sizeof...(A), false),
        mFunction(std::move(function)) {}

  MethodKind GetMethodKind() const override { return MethodKind_kRequest; }

  bool HandleRequest(Responder& responder, const orvcore::JSONArray& params) const override {
    Invoke(responder, params, std::index_sequence_for<A...>());
    return true;
  }

 private:
  template <std::size_t... I>
  void Invoke(Responder& responder, const orvcore::JSONArray& params,
              std::index_sequence<I...>) const {
    // Braces: the parameters are read in order, so the first bad one is named.
    std::tuple<A...> arguments{Parameter<A>(params, I)...};
    try {
      if constexpr (std::is_void<R>::value) {
        std::apply(mFunction, std::move(arguments));
        responder.SendSimpleOK();
      } else {
        responder.SendGeneralResult(ToJSON(std::apply(mFunction, std::move(arguments))));
      }
    } catch (const HandlerError& error) {
      SendHandlerError(responder, error);
    }
  }

  mutable F mFunction;
};

template <class F, class Arguments>
class StreamFunction;
template <class F, class... A>
class StreamFunction<F, std::tuple<StreamWriter, A...> > : public FunctionHandlerBase,
                                                          public MethodKindSource {
 public:
  StreamFunction(std::string name, F function)
      : FunctionHandlerBase(std::move(name), sizeof...(A), false),
        mFunction(std::move(function)) {}

  MethodKind GetMethodKind() const override { return MethodKind_kRequestEx; }

  bool HandleRequestEx(const boost::shared_ptr<Pusher>& pusher, std::int64_t xid,
                       const orvcore::JSONArray& params) const override {
    StreamWriter writer(pusher, xid);
    try {
      Invoke(writer, params, std::index_sequence_for<A...>());
    } catch (...) {
      SendStreamFailure(writer);
    }
    return true;
  }

 private:
  template <std::size_t... I>
  void Invoke(const StreamWriter& writer, const orvcore::JSONArray& params,
              std::index_sequence<I...>) const {
    std::tuple<StreamWriter, A...> arguments{writer, Parameter<A>(params, I)...};
    std::apply(mFunction, std::move(arguments));
  }

  mutable F mFunction;
};

template <class F, class Arguments>
class NotificationFunction;
template <class F, class... A>
class NotificationFunction<F, std::tuple<A...> > : public FunctionHandlerBase {
 public:
  NotificationFunction(std::string name, F function)
      : FunctionHandlerBase(std::move(name), sizeof...(A), true), mFunction(std::move(function)) {}

  bool HandleNotification(const orvtransport::SessionPtr&,
                          const orvcore::JSONArray& params) const override {
    Invoke(params, std::index_sequence_for<A...>());
    return true;
  }

 private:
  template <std::size_t... I>
  void Invoke(const orvcore::JSONArray& params, std::index_sequence<I...>) const {
    std::tuple<A...> arguments{Parameter<A>(params, I)...};
    std::apply(mFunction, std::move(arguments));
  }

  mutable F mFunction;
};

}  // namespace detail

// Registers handler under name; raises as RegisterFunction does when the
// name is taken (the registrar then keeps the first) or the registrar is gone.
ORVMARSHAL_API void RegisterHandler(const std::string& name,
                                    const boost::shared_ptr<MessageHandlerBase>& handler);

template <class F>
void RegisterFunction(const std::string& name, F function) {
  typedef detail::Signature<std::decay_t<F> > Signature;
  typedef typename Signature::Arguments Arguments;
  if constexpr (detail::StartsWithWriter<Arguments>::value) {
    static_assert(std::is_void<typename Signature::Result>::value,
                  "an \"xid\" function answers through its StreamWriter and returns void");
    RegisterHandler(name, boost::make_shared<detail::StreamFunction<std::decay_t<F>, Arguments> >(
                              name, std::move(function)));
  } else {
    RegisterHandler(name,
                    boost::make_shared<detail::RequestFunction<
                        std::decay_t<F>, typename Signature::Result, Arguments> >(
                        name, std::move(function)));
  }
}

template <class F>
void RegisterNotification(const std::string& name, F function) {
  typedef detail::Signature<std::decay_t<F> > Signature;
  static_assert(std::is_void<typename Signature::Result>::value,
                "a notification gets no answer: its function returns void");
  RegisterHandler(name, boost::make_shared<detail::NotificationFunction<
                            std::decay_t<F>, typename Signature::Arguments> >(
                            name, std::move(function)));
}

}  // namespace orvmarshal
