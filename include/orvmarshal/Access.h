// AccessRule — who may call a function, given with it when it is registered:
//
//   orvmarshal::RegisterFunction("shutdown", Shutdown, orvmarshal::access::SameUser());
//   orvmarshal::RegisterFunction("stats", Stats, orvmarshal::access::Uids({0, 1000}));
//   orvmarshal::RegisterFunction("rotate", Rotate,
//                                orvmarshal::access::CertificateSubject("CN=*,O=Example"));
//   orvmarshal::RegisterFunction("tune", Tune, orvmarshal::access::SameUser() ||
//                                                  orvmarshal::access::Gids({27}));
//
// The rule is asked on every call, before the parameters are read, with the
// PeerInfo of the caller's session; a refused call is answered with
// ErrorCode_kAccessDenied "Access denied" (an "id" or "xid" request; a
// notification is dropped), is traced, and never reaches the function. The
// method list shows a ruled function only to the peers its rule admits.
//
// What each rule asks of the peer:
// - SameUser(): a uid equal to this process's effective uid when asked. Only
//   the Unix and loopback transports know a peer's uid: a tcp: or tls: peer
//   is refused.
// - Uids / Gids: a uid (gid) in the set. The gid is the one the peer's
//   process ran under when it connected (SO_PEERCRED); supplementary groups
//   are not seen.
// - CertificateSubject(pattern): a verified certificate whose subject, as
//   PeerInfo::certificateSubject writes it (RFC 2253, most specific part
//   first: "CN=alice,O=Example"), matches pattern, which covers the whole
//   subject, attribute for attribute. In a pattern '*' stands
//   for any run of characters inside one attribute (it never spans the ','
//   or '+' between attributes); every other character stands for itself,
//   escapes included ("CN=a\,b" matches the subject's escaped comma). A peer
//   without a certificate never matches. The pattern is plain text the host
//   gives: nothing of it is compiled or run.
// - If(predicate): whatever the host's predicate says; a predicate that
//   throws refuses (and is traced).
// Rules combine with || and &&.
//
// Values: copies share their predicate, which must be safe to call from
// several transport threads at once. Making a rule raises
// std::invalid_argument for an empty predicate or a pattern that names no
// attribute (has no '=').
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "orvmarshal/Export.h"
#include "orvtransport/Transport.h"

namespace orvmarshal {

class ORVMARSHAL_API AccessRule {
 public:
  typedef std::function<bool(const orvtransport::PeerInfo& peer)> Predicate;

  // Admits everyone (a function registered without a rule).
  AccessRule();
  // description: what the rule asks, for traces ("uid in {0, 1000}").
  AccessRule(Predicate admits, std::string description);

  // True when the rule lets peer call; false when the predicate refuses or
  // throws.
  bool Admits(const orvtransport::PeerInfo& peer) const;
  // True for the rule that admits everyone.
  bool IsOpen() const { return !mAdmits; }
  const std::string& Describe() const { return mDescription; }

 private:
  std::shared_ptr<const Predicate> mAdmits;  // empty: everyone
  std::string mDescription;
};

ORVMARSHAL_API AccessRule operator||(const AccessRule& a, const AccessRule& b);
ORVMARSHAL_API AccessRule operator&&(const AccessRule& a, const AccessRule& b);

namespace access {

ORVMARSHAL_API AccessRule SameUser();
ORVMARSHAL_API AccessRule Uids(std::initializer_list<std::uint32_t> uids);
ORVMARSHAL_API AccessRule Gids(std::initializer_list<std::uint32_t> gids);
ORVMARSHAL_API AccessRule CertificateSubject(const std::string& pattern);
ORVMARSHAL_API AccessRule If(AccessRule::Predicate predicate,
                             std::string description = "the host's predicate");

}  // namespace access

// "uid=1000 gid=1000 pid=4242", "address=127.0.0.1:40123 subject=CN=alice":
// what peer tells, for traces and messages; "nothing known" when it is empty.
ORVMARSHAL_API std::string DescribePeer(const orvtransport::PeerInfo& peer);

namespace detail {
// The PeerInfo of session, or an empty one for none; valid while session is
// held (never pass a temporary).
ORVMARSHAL_API const orvtransport::PeerInfo& PeerOf(const orvtransport::SessionPtr& session);
}  // namespace detail

// True when subject matches pattern as CertificateSubject describes; an empty
// subject matches nothing.
ORVMARSHAL_API bool MatchSubjectPattern(const std::string& pattern, const std::string& subject);

}  // namespace orvmarshal
