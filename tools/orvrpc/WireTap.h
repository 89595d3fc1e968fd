// What -v shows and watch reads: the messages of a client session as they
// cross the wire, ahead of the library.
//
// TappedSession wraps the transport session that an RPCClient is given and
// writes every message the client sends to stderr before passing it on; all
// else goes straight to the wrapped session. ReceiveTap is a second data
// handler on the wrapped session: it sees each message received before the
// client's own handler does, prints it for -v and posts every push, whatever
// its shape, to a mailbox. Both run on the thread that sends or on a transport
// thread, hold no lock and write each line with one call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ClientSupport.h"
#include "orvtransport/Transport.h"

namespace orvrpc {

// The text of one received message as the library reads it: UTF-16 little
// endian when it begins with "{" and a zero byte, else UTF-8; without NULs.
std::string DecodeWireText(const std::vector<unsigned char>& bytes);

// "orvrpc: -> text" (sent) or "orvrpc: <- text" (received) on stderr.
void PrintWire(const char* arrow, const std::string& text);

class TappedSession : public orvtransport::Session {
 public:
  explicit TappedSession(orvtransport::SessionPtr inner) : mInner(std::move(inner)) {}

  orvtransport::RegistrationId RegisterCloseHandler(const orvtransport::SessionHandler& h) override {
    return mInner->RegisterCloseHandler(h);
  }
  orvtransport::RegistrationId RegisterDataHandler(const orvtransport::DataHandler& h) override {
    return mInner->RegisterDataHandler(h);
  }
  void UnregisterHandler(const orvtransport::RegistrationId* id) override {
    mInner->UnregisterHandler(id);
  }
  std::uint64_t GetID() const override { return mInner->GetID(); }
  orvtransport::TransportError Send(const void* data, std::size_t length,
                                    const orvtransport::SendCompletion& completion) override;
  void Disconnect() override { mInner->Disconnect(); }
  bool IsDisconnected() const override { return mInner->IsDisconnected(); }
  boost::shared_ptr<orvtransport::Transporter> GetTransporter() const override {
    return mInner->GetTransporter();
  }
  std::string GetSpec() const override { return mInner->GetSpec(); }

 private:
  const orvtransport::SessionPtr mInner;
};

// The data handler of the receive side; pushes may be null (print only).
orvtransport::DataHandler ReceiveTap(bool verbose, std::shared_ptr<AnswerBox> pushes);

}  // namespace orvrpc
