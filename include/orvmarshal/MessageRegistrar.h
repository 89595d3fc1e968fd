// MessageHandlerBase and MessageRegistrar — the process-wide registry of
// handlers by method name, shared by every server and client of the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "orvcore/JSON.h"
#include "orvmarshal/Export.h"
#include "orvmarshal/Sender.h"
#include "orvtransport/Transport.h"

namespace orvmarshal {

// MessageHandlerBase — implemented by the host and registered under a method
// name. The library calls it on transport threads, with no lock of its own
// held, possibly concurrently; a handler may call the registrar, a server or
// a client. Return values are not used.
class ORVMARSHAL_API MessageHandlerBase {
 public:
  virtual ~MessageHandlerBase();

  // A notification, or a push arriving at a client (session is then the
  // client's own session).
  virtual bool HandleNotification(const orvtransport::SessionPtr& session,
                                  const orvcore::JSONArray& params) const;
  // An "id" request: answer through responder, now or later from a copy.
  virtual bool HandleRequest(Responder& responder, const orvcore::JSONArray& params) const;
  // An "xid" request: answer through pusher, as often as needed.
  virtual bool HandleRequestEx(const boost::shared_ptr<Pusher>& pusher, std::int64_t xid,
                               const orvcore::JSONArray& params) const;
  // The exact number of elements "params" must hold.
  virtual std::uint32_t GetParameterCount() const = 0;
  // True: takes notifications and pushes. False: answers requests.
  virtual bool IsNotification() const = 0;
};

// MessageRegistrar — created on first use of Instance (or by the first
// dispatch), destroyed only by TerminateInstance, after which Instance returns
// null for the rest of the process. Register, UnRegister and Find may be called
// from any thread. Register and UnRegister hold the recursive mutex for their
// whole work, so a handler destroyed under it may call the registrar again;
// each publishes a new table of the handlers before it returns. Find reads
// the calling thread's copy of that table while no change came since it was
// taken (without the lock), so that dispatching threads do not contend for
// it; once UnRegister has returned, no Find returns the handler it removed,
// and a thread's copy keeps no handler alive.
class ORVMARSHAL_API MessageRegistrar {
 public:
  static MessageRegistrar* Instance();
  // Process shutdown only: after every server and client is gone.
  static void TerminateInstance();

  // Keeps the first handler registered under a name; a later one is dropped.
  // name: UTF-8 bytes up to the NUL, matched byte for byte (case-sensitive).
  void Register(const char* name, boost::shared_ptr<MessageHandlerBase> handler);
  void UnRegister(const char* name);

  boost::shared_ptr<const MessageHandlerBase> Find(const orvcore::Utf8String& name) const;
  boost::shared_ptr<const MessageHandlerBase> Find(const std::u16string& name) const;
  boost::shared_ptr<const MessageHandlerBase> Find(const char* name) const;

  typedef std::vector<std::pair<orvcore::Utf8String, boost::shared_ptr<const MessageHandlerBase> > >
      Entries;
  // Every name and its handler at the time of the call, in name order. The
  // copies keep the handlers alive after the lock is released, as Find does.
  Entries List() const;

  MessageRegistrar(const MessageRegistrar&) = delete;
  MessageRegistrar& operator=(const MessageRegistrar&) = delete;

 private:
  MessageRegistrar();
  ~MessageRegistrar();
  // Replaces the table Find reads with one made from mHandlers. Under mMutex.
  void PublishLocked();

  std::map<orvcore::Utf8String, boost::shared_ptr<MessageHandlerBase> > mHandlers;
  mutable boost::recursive_mutex mMutex;  // guards mHandlers
};

}  // namespace orvmarshal
