// Access rules: the ready-made ones, their combinations, and the subject
// pattern matcher.
#include "orvmarshal/Access.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace orvmarshal {

// A rule made this way holds no predicate, and Admits reads that as open: every peer is let in.
AccessRule::AccessRule() = default;

// Throws std::invalid_argument for an empty predicate, so that a forgotten one can't turn into the
// open rule, which is marked by having none. Copies of a rule share the one const predicate.
AccessRule::AccessRule(Predicate admits, std::string description)
    : mDescription(std::move(description)) {
  if (!admits)
    throw std::invalid_argument("an access rule needs a predicate");
  mAdmits = std::make_shared<const Predicate>(std::move(admits));
}

bool AccessRule::Admits(const orvtransport::PeerInfo& peer) const {
  if (!mAdmits)
    return true;
  try {
    return (*mAdmits)(peer);
  } catch (...) {
    // Inside a combined rule this applies to each side by itself: when the left side of an "or"
    // throws, it counts as false and the right side is still asked.
    return false;  // a rule that cannot decide refuses
  }
}

AccessRule operator||(const AccessRule& a, const AccessRule& b) {
  // One open side admits everybody, so the result is the open rule and the other side's
  // description is dropped.
  if (a.IsOpen() || b.IsOpen())
    return AccessRule();
  // Both rules are captured by value, so the combination does not depend on the lifetime of its
  // operands.
  return AccessRule([a, b](const orvtransport::PeerInfo& peer) {
    return a.Admits(peer) || b.Admits(peer);
  }, "(" + a.Describe() + ") or (" + b.Describe() + ")");
}

AccessRule operator&&(const AccessRule& a, const AccessRule& b) {
  // An open side adds no condition: the other rule is returned as it is, with its own description.
  if (a.IsOpen())
    return b;
  if (b.IsOpen())
    return a;
  return AccessRule([a, b](const orvtransport::PeerInfo& peer) {
    return a.Admits(peer) && b.Admits(peer);
  }, "(" + a.Describe() + ") and (" + b.Describe() + ")");
}

namespace {

std::string SetText(const char* what, const std::vector<std::uint32_t>& ids) {
  std::string text = std::string(what) + " in {";
  for (std::size_t i = 0; i < ids.size(); ++i)
    text += (i == 0 ? "" : ", ") + std::to_string(ids[i]);
  return text + "}";
}

AccessRule IdRule(const char* what, std::initializer_list<std::uint32_t> list,
                  std::optional<std::uint32_t> orvtransport::PeerInfo::*member) {
  std::vector<std::uint32_t> ids(list);
  // std::unique drops only neighbouring duplicates and binary_search needs ascending order, so the
  // sort comes first. {5, 3, 5} becomes {3, 5}, described as "uid in {3, 5}".
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Made before ids is moved into the predicate below.
  std::string description = SetText(what, ids);
  return AccessRule([ids = std::move(ids), member](const orvtransport::PeerInfo& peer) {
    const std::optional<std::uint32_t>& id = peer.*member;
    // A peer whose ID is not known is refused, and an empty list refuses everyone.
    return id && std::binary_search(ids.begin(), ids.end(), *id);
  }, std::move(description));
}

// The attributes of an RFC 2253 name (or a pattern for one), split at the
// ',' and '+' that no backslash escapes; *separators gets those, in order.
std::vector<std::string_view> SplitAttributes(std::string_view text, std::string* separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;  // the escaped character belongs to the value
    } else if (text[i] == ',' || text[i] == '+') {
      parts.push_back(text.substr(start, i - start));
      separators->push_back(text[i]);
      start = i + 1;
    }
  }
  parts.push_back(text.substr(std::min(start, text.size())));
  return parts;
}

// '*' stands for any run of characters, everything else for itself. Greedy,
// going back to the last '*' on a mismatch: linear in practice, never worse
// than pattern length x text length.
bool Glob(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      // The star first stands for nothing; resume is where the text after it is tried.
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and retries. With a*bc on abbc, the c meets the
      // second b, so matching restarts at b in the pattern and index 2 in the text, and succeeds.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  // The text is used up, so only stars, which can match nothing, may remain.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

std::string IdText(const char* name, const std::optional<std::uint32_t>& id) {
  return id ? std::string(name) + "=" + std::to_string(*id) : std::string();
}

}  // namespace

bool MatchSubjectPattern(const std::string& pattern, const std::string& subject) {
  if (subject.empty())
    return false;
  std::string patternSeparators, subjectSeparators;
  const std::vector<std::string_view> wanted = SplitAttributes(pattern, &patternSeparators);
  const std::vector<std::string_view> have = SplitAttributes(subject, &subjectSeparators);
  // Equal separators also mean equally many parts, which keeps have[i] in range below. Since each
  // part is matched alone, a star can't reach across attributes: CN=* does not match CN=a,O=b.
  if (patternSeparators != subjectSeparators)
    return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!Glob(wanted[i], have[i]))
      return false;
  }
  return true;
}

std::string DescribePeer(const orvtransport::PeerInfo& peer) {
  std::string text;
  const auto add = [&text](const std::string& part) {
    if (!part.empty())
      text += (text.empty() ? "" : " ") + part;
  };
  add(IdText("uid", peer.uid));
  add(IdText("gid", peer.gid));
  add(peer.pid ? "pid=" + std::to_string(*peer.pid) : std::string());
  add(peer.address.empty() ? std::string() : "address=" + peer.address);
  add(peer.certificateSubject.empty() ? std::string() : "subject=" + peer.certificateSubject);
  return text.empty() ? "nothing known" : text;
}

namespace detail {

const orvtransport::PeerInfo& PeerOf(const orvtransport::SessionPtr& session) {
  // Static, so that the reference returned for an empty session stays valid. It has no IDs and no
  // subject, so the uid, gid and subject rules refuse it.
  static const orvtransport::PeerInfo nobody;
  return session ? session->GetPeerInfo() : nobody;
}

}  // namespace detail

namespace access {

AccessRule SameUser() {
  return AccessRule([](const orvtransport::PeerInfo& peer) {
    // The effective user is read at each check, not when the rule is made.
    return peer.uid && *peer.uid == static_cast<std::uint32_t>(::geteuid());
  }, "same user as the server");
}

AccessRule Uids(std::initializer_list<std::uint32_t> uids) {
  return IdRule("uid", uids, &orvtransport::PeerInfo::uid);
}

AccessRule Gids(std::initializer_list<std::uint32_t> gids) {
  return IdRule("gid", gids, &orvtransport::PeerInfo::gid);
}

AccessRule CertificateSubject(const std::string& pattern) {
  if (pattern.find('=') == std::string::npos)
    throw std::invalid_argument("certificate subject pattern \"" + pattern +
                                "\" names no attribute (CN=..., O=...)");
  return AccessRule([pattern](const orvtransport::PeerInfo& peer) {
    return MatchSubjectPattern(pattern, peer.certificateSubject);
  }, "certificate subject matching \"" + pattern + "\"");
}

AccessRule If(AccessRule::Predicate predicate, std::string description) {
  return AccessRule(std::move(predicate), std::move(description));
}

}  // namespace access
}  // namespace orvmarshal
