#include "halvo/base/redact.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "halvo/base/text.hpp"

namespace halvo {

namespace {

constexpr std::string_view kMask = "***";

bool isSchemeText(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A query parameter's name as a server reads it: percent escapes decoded and,
// to err on the side of hiding, compared without regard to ASCII case.
bool namesToken(std::string_view name) {
  constexpr std::string_view kToken = "token";
  std::size_t matched = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%' && i + 2 < name.size() && hexDigitValue(name[i + 1]) >= 0 && hexDigitValue(name[i + 2]) >= 0) {
      c = static_cast<char>(hexDigitValue(name[i + 1]) * 16 + hexDigitValue(name[i + 2]));
      i += 2;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (matched == kToken.size() || c != kToken[matched]) return false;
    ++matched;
  }
  return matched == kToken.size();
}

// Where the authority (user information, host, port) begins: after
// "scheme://" or a leading "//"; a text without either is taken as starting
// with it, so "user:secret@host" is still recognised.
std::size_t authorityStart(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep != std::string_view::npos && isSchemeText(url.substr(0, sep))) return sep + 3;
  if (url.starts_with("//")) return 2;
  return 0;
}

}  // namespace

std::string redactURLSecrets(std::string_view url) {
  std::string out;
  out.reserve(url.size() + 8);

  const std::size_t authStart = authorityStart(url);
  std::size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  std::string_view authority = url.substr(authStart, authEnd - authStart);
  out.append(url.substr(0, authStart));
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
  if (colon != std::string_view::npos && colon + 1 < at) {
    out.append(authority.substr(0, colon + 1));
    out.append(kMask);
    out.append(authority.substr(at));
  } else {
    out.append(authority);
  }

  std::string_view rest = url.substr(authEnd);
  const std::size_t q = rest.find('?');
  // A '#' before any '?' starts the fragment: there is no query then.
  if (q == std::string_view::npos || rest.substr(0, q).find('#') != std::string_view::npos) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, q + 1));
  std::size_t end = rest.find('#', q);
  if (end == std::string_view::npos) end = rest.size();
  std::string_view query = rest.substr(q + 1, end - q - 1);
  for (;;) {
    const std::size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && eq + 1 < param.size() && namesToken(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  out.append(rest.substr(end));
  return out;
}

namespace {
char asciiLowerByte(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

namespace {

// The forms in which a secret can reach a text: as it is, and as a URL
// carries it (every byte but the unreserved ones percent-encoded; a space
// also as "+", as the task channel's query writes it). Matching ignores ASCII
// case, so the hex digits match in either case. Forms the same as an earlier
// one are left out.
std::vector<std::string> secretForms(std::string_view secret) {
  std::vector<std::string> forms{std::string(secret)};
  for (bool spaceAsPlus : {false, true}) {
    std::string form = percentEncode(secret, spaceAsPlus);
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }
  return forms;
}

std::string redactOneForm(std::string_view text, std::string_view secret) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool match = i + secret.size() <= text.size();
    for (std::size_t k = 0; match && k < secret.size(); ++k) {
      match = asciiLowerByte(text[i + k]) == asciiLowerByte(secret[k]);
    }
    if (match) {
      out += "***";
      i += secret.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

std::string redactSecret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  for (const std::string& form : secretForms(secret)) out = redactOneForm(out, form);
  return out;
}

std::string stripBearerToken(std::string_view token) {
  std::string_view t = trimView(token);
  if (toLower(t.substr(0, std::min<std::size_t>(t.size(), 16))).starts_with("bearer ")) return trimSpace(t.substr(7));
  return std::string(t);
}

// ---------------------------------------------------------------- registry

namespace {

// One secret, folded to ASCII lower case, with its prefix table: the
// search never steps back in the text, so a peer that knows the secret
// cannot make a long text cost more than a pass over it per secret.
struct Secret {
  std::string folded;
  std::vector<std::size_t> border;  // border[i]: the longest proper prefix of folded[0..i] that also ends it
};

Secret makeSecret(std::string_view s) {
  Secret out;
  out.folded.reserve(s.size());
  for (char c : s) out.folded += asciiLowerByte(c);
  out.border.assign(s.size(), 0);
  std::size_t k = 0;
  for (std::size_t i = 1; i < out.folded.size(); ++i) {
    while (k > 0 && out.folded[i] != out.folded[k]) k = out.border[k - 1];
    if (out.folded[i] == out.folded[k]) ++k;
    out.border[i] = k;
  }
  return out;
}

// What readers see: an immutable list, replaced whole on each addition.
struct Snapshot {
  std::vector<Secret> secrets;
  std::size_t shortest = 0;
  bool plain = true;  // every secret written in JSON text as it is
};

// Printable ASCII but the quote and the backslash: JSON text holds such a
// secret as it is, never behind an escape.
bool jsonPlain(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

struct Registry {
  std::atomic<const Snapshot*> current{nullptr};
  std::mutex addMu;
  // Every snapshot ever published stays alive: a reader on another thread may
  // still hold an older one. Additions are a handful per process.
  std::vector<std::unique_ptr<Snapshot>> published;
};

// Never destroyed, so a thread still writing output while the process exits
// finds it intact.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Where the next byte at or after `from` that reads as `c` in either ASCII
// case sits (npos when none). Each case's position is remembered, so that a
// case that occurs far ahead is not searched for again at every step.
class FirstByteFinder {
 public:
  FirstByteFinder(std::string_view text, char folded)
      : text_(text),
        lower_(folded),
        upper_(folded >= 'a' && folded <= 'z' ? static_cast<char>(folded - 'a' + 'A') : folded) {}

  // `from` never decreases from one call to the next.
  std::size_t next(std::size_t from) {
    if (from >= text_.size()) return std::string_view::npos;
    if (!started_ || lowerAt_ < from) lowerAt_ = find(lower_, from);
    if (!started_ || upperAt_ < from) upperAt_ = upper_ == lower_ ? lowerAt_ : find(upper_, from);
    started_ = true;
    return std::min(lowerAt_, upperAt_);
  }

 private:
  std::size_t find(char c, std::size_t from) const {
    const void* p = std::memchr(text_.data() + from, c, text_.size() - from);
    return p == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(p) - text_.data());
  }

  std::string_view text_;
  char lower_, upper_;
  std::size_t lowerAt_ = 0, upperAt_ = 0;
  bool started_ = false;
};

// Appends every occurrence of `secret` in `text`, overlapping ones included.
// Where no partial match is open, the search jumps (memchr) to the next byte
// that could start one: most text holds no secret.
void findAll(const Secret& secret, std::string_view text, std::vector<Span>& out) {
  const std::size_t m = secret.folded.size();
  FirstByteFinder starts(text, secret.folded[0]);
  std::size_t k = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (k == 0) {
      i = starts.next(i);
      if (i == std::string_view::npos) return;
    }
    const char c = asciiLowerByte(text[i]);
    while (k > 0 && c != secret.folded[k]) k = secret.border[k - 1];
    if (c == secret.folded[k]) ++k;
    if (k == m) {
      out.push_back({i + 1 - m, i + 1});
      k = secret.border[k - 1];
    }
  }
}

}  // namespace

void registerSecret(std::string_view secret) {
  if (secret.size() < kMinSecretBytes) return;
  Registry& r = registry();
  std::lock_guard lock(r.addMu);
  const Snapshot* old = r.current.load(std::memory_order_acquire);
  std::vector<Secret> added;
  for (const std::string& form : secretForms(secret)) {
    Secret s = makeSecret(form);
    auto same = [&s](const Secret& known) { return known.folded == s.folded; };
    if (old != nullptr && std::any_of(old->secrets.begin(), old->secrets.end(), same)) continue;
    if (std::any_of(added.begin(), added.end(), same)) continue;
    added.push_back(std::move(s));
  }
  if (added.empty()) return;
  auto next = std::make_unique<Snapshot>();
  if (old != nullptr) next->secrets = old->secrets;
  // The encoded forms are plain ASCII letters, digits and "%-_.~+".
  next->plain = (old == nullptr || old->plain) && jsonPlain(secret);
  for (Secret& s : added) next->secrets.push_back(std::move(s));
  next->shortest = next->secrets.front().folded.size();
  for (const Secret& s : next->secrets) next->shortest = std::min(next->shortest, s.folded.size());
  r.current.store(next.get(), std::memory_order_release);
  r.published.push_back(std::move(next));
}

bool registeredSecretsAreJSONPlain() {
  const Snapshot* snap = registry().current.load(std::memory_order_acquire);
  return snap == nullptr || snap->plain;
}

std::optional<std::string> redactRegisteredSecrets(std::string_view text) {
  const Snapshot* snap = registry().current.load(std::memory_order_acquire);
  if (snap == nullptr || text.size() < snap->shortest) return std::nullopt;
  std::vector<Span> spans;  // allocates only once a secret is found
  for (const Secret& s : snap->secrets) findAll(s, text, spans);
  if (spans.empty()) return std::nullopt;
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t i = 0; i < spans.size();) {
    std::size_t end = spans[i].end;
    const std::size_t begin = spans[i].begin;
    for (++i; i < spans.size() && spans[i].begin <= end; ++i) end = std::max(end, spans[i].end);
    out.append(text.substr(pos, begin - pos));
    out.append(kMask);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace halvo
