// Registrations — the names one test registered in the process-wide
// MessageRegistrar, unregistered by UnregisterAll or when the object goes, so
// that the tests also pass when a whole program runs in one process.
//
// Owned by a test's fixture and used on the test's thread. Unregistering
// lets the registrar drop its reference to a handler, which may destroy it:
// a fixture calls UnregisterAll where its handlers may still go (after its
// server and clients have stopped).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RegisterFunction.h"

namespace orvtest {

class Registrations {
 public:
  Registrations() = default;
  Registrations(const Registrations&) = delete;
  Registrations& operator=(const Registrations&) = delete;
  ~Registrations() { UnregisterAll(); }

  void Register(const std::string& name, boost::shared_ptr<orvmarshal::MessageHandlerBase> handler) {
    orvmarshal::MessageRegistrar::Instance()->Register(name.c_str(), std::move(handler));
    mNames.push_back(name);
  }
  template <class F>
  void RegisterFunction(const std::string& name, F function) {
    orvmarshal::RegisterFunction(name, std::move(function));
    mNames.push_back(name);
  }
  // A name registered another way, unregistered with the others.
  void Forget(const std::string& name) { mNames.push_back(name); }

  void UnregisterAll() {
    for (const std::string& name : mNames)
      orvmarshal::MessageRegistrar::Instance()->UnRegister(name.c_str());
    mNames.clear();
  }

 private:
  std::vector<std::string> mNames;
};

}  // namespace orvtest
