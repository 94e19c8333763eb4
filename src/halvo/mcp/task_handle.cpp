#include "halvo/mcp/task_handle.hpp"

#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>

#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "halvo/jsonio.hpp"

namespace halvo::mcp {

namespace {

constexpr std::string_view kPrefix = "hcua1.";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// bits counts the low bits of acc not written yet; older bits above them are masked off or shifted
// out. The single byte 0x4D gives 19, then its last two bits 01, filled up to 010000, give 16:
// "TQ".
std::string base64url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

// Only the canonical form encodeTaskHandle writes: no padding, and unused
// low bits of the last character zero.
std::optional<std::string> unbase64url(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '-') v = 62;
    if (c == '_') v = 63;
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Six bits left over mean a lone last character, too short for a byte. "TQ" leaves four zero
  // bits and reads as 0x4D; "TR" would give the same byte but is refused, so one payload has one
  // accepted text.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

constexpr std::size_t kMacBytes = 32;  // HMAC-SHA256

// The MAC of the signed part, all 32 bytes, or nullopt when OpenSSL fails:
// never a shorter or empty one.
std::optional<std::string> mac(std::string_view signedPart, std::string_view key) {
  if (key.empty() || key.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(), digest.data(),
           &len) == nullptr ||
      len != kMacBytes) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), kMacBytes);
}

// Null both for a missing field and for one that is not a string. The pointer leads into `o`,
// which must outlive it.
const std::string* field(const json::Object& o, std::string_view name) {
  const json::Value* v = o.find(name);
  return v != nullptr ? v->asString() : nullptr;
}

// A time as the encoder writes it: milliseconds that a double holds exactly.
// Anything larger, even signed, is no time of ours and may not even fit the
// integer it is read into.
const double* millisOf(const json::Value* v) {
  const double* d = v != nullptr ? std::get_if<double>(&v->v) : nullptr;
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  return d != nullptr && *d >= -kLimit && *d <= kLimit ? d : nullptr;
}

}  // namespace

std::optional<std::string> signPayload(std::string_view prefix, std::string_view payload, std::string_view key) {
  std::string text = std::string(prefix) + base64url(payload);
  std::optional<std::string> signature = mac(text, key);
  if (!signature) return std::nullopt;
  return text + "." + base64url(*signature);
}

std::optional<json::Object> verifyPayload(std::string_view prefix, std::string_view text, std::string_view key,
                                          std::size_t maxBytes) {
  if (key.empty() || text.size() > maxBytes || !text.starts_with(prefix)) return std::nullopt;
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || dot < prefix.size()) return std::nullopt;
  // Both sides have their full length, or nothing verifies: a signature that
  // is empty or short, or a MAC OpenSSL could not make, is no match.
  const std::optional<std::string> given = unbase64url(text.substr(dot + 1));
  if (!given || given->size() != kMacBytes) return std::nullopt;
  const std::optional<std::string> expected = mac(text.substr(0, dot), key);
  if (!expected || expected->size() != kMacBytes || CRYPTO_memcmp(given->data(), expected->data(), kMacBytes) != 0) {
    return std::nullopt;
  }
  // Signed by us: what follows is our own writing, still read with care.
  std::optional<std::string> payload = unbase64url(text.substr(prefix.size(), dot - prefix.size()));
  if (!payload) return std::nullopt;
  Result<json::Value> value = json::parse(*payload);
  if (!value || value->asObject() == nullptr) return std::nullopt;
  return *value->asObject();
}

std::optional<std::string> sha256Digest(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != kMacBytes) {
    return std::nullopt;
  }
  return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

std::string unmatchableDigest(std::string_view prefix) {
  static std::atomic<std::uint64_t> serial{0};
  return std::string(prefix) + "unavailable-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(serial.fetch_add(1));
}

namespace {

constexpr std::size_t kGoalNonceBytes = 12;
constexpr std::size_t kGoalTagBytes = 16;

// The key that seals a handle's goal: another one than the MAC's.
std::optional<std::string> goalKey(std::string_view key) {
  return mac("halvo-cua task handle goal", key);
}

// The goal sealed with AES-256-GCM (a random nonce, then the ciphertext and
// its tag): the handle travels through the host, its logs and proxies, and
// the goal may hold whatever its writer pasted there. nullopt when OpenSSL
// fails.
std::optional<std::string> sealGoal(std::string_view goal, std::string_view key) {
  std::optional<std::string> k = goalKey(key);
  if (!k || goal.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::string out(kGoalNonceBytes + goal.size() + kGoalTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok =
      ctx != nullptr && RAND_bytes(bytes, kGoalNonceBytes) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(k->data()),
                         bytes) == 1 &&
      EVP_EncryptUpdate(ctx.get(), bytes + kGoalNonceBytes, &len, reinterpret_cast<const unsigned char*>(goal.data()),
                        static_cast<int>(goal.size())) == 1 &&
      static_cast<std::size_t>(len) == goal.size() &&
      EVP_EncryptFinal_ex(ctx.get(), bytes + kGoalNonceBytes + len, &len) == 1 && len == 0 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGoalTagBytes, bytes + kGoalNonceBytes + goal.size()) == 1;
  OPENSSL_cleanse(k->data(), k->size());
  if (!ok) return std::nullopt;
  return base64url(out);
}

// The goal sealGoal sealed with the same key, or nullopt.
std::optional<std::string> openGoal(std::string_view sealedText, std::string_view key) {
  std::optional<std::string> sealed = unbase64url(sealedText);
  if (!sealed || sealed->size() < kGoalNonceBytes + kGoalTagBytes) return std::nullopt;
  std::optional<std::string> k = goalKey(key);
  if (!k) return std::nullopt;
  const std::size_t n = sealed->size() - kGoalNonceBytes - kGoalTagBytes;
  auto* bytes = reinterpret_cast<unsigned char*>(sealed->data());
  std::string goal(n, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(k->data()),
                               bytes) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(goal.data()), &len, bytes + kGoalNonceBytes,
                              static_cast<int>(n)) == 1 &&
            static_cast<std::size_t>(len) == n &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGoalTagBytes, bytes + kGoalNonceBytes + n) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(goal.data()) + len, &len) == 1;
  OPENSSL_cleanse(k->data(), k->size());
  if (!ok) return std::nullopt;
  return goal;
}

std::string handleText(const TaskHandle& h, std::string_view key) {
  // A goal that cannot be sealed is left out (the record then has none):
  // never written in clear.
  const std::optional<std::string> goal = h.goal.empty() ? std::nullopt : sealGoal(h.goal, key);
  json::Writer w(json::Writer::Style::Wire);
  w.beginObject();
  if (h.approval) {
    w.key("a");
    w.boolean(true);
  }
  w.key("c");
  w.number(static_cast<double>(h.createdAtMillis));
  w.key("d");
  w.string(h.deviceID);
  if (goal) {
    w.key("ge");
    w.string(*goal);
  }
  if (h.goalCut) {
    w.key("gc");
    w.boolean(true);
  }
  w.key("h");
  w.string(h.historyID);
  w.key("k");
  w.string("run");
  w.key("m");
  w.string(h.mode);
  w.key("t");
  w.string(h.taskID);
  if (h.approval) {
    w.key("x");
    w.number(static_cast<double>(h.expiresAtMillis));
  }
  w.endObject();
  return signPayload(kPrefix, w.text(), key).value_or(std::string());
}

}  // namespace

std::string encodeTaskHandle(const TaskHandle& h, std::string_view key) {
  std::string text = handleText(h, key);
  if (text.size() <= kMaxTaskHandleBytes || h.goal.empty()) return text;
  // A goal of characters the payload escapes (<, >, &, controls: six bytes
  // each) can make a handle too long to be read back. It keeps as much of
  // the goal, in whole characters, as lets the handle fit.
  TaskHandle shorter = h;
  shorter.goalCut = true;
  auto withGoal = [&](std::size_t n) {
    while (n > 0 && (static_cast<unsigned char>(h.goal[n]) & 0xC0) == 0x80) --n;
    shorter.goal.assign(h.goal, 0, n);
    return handleText(shorter, key);
  };
  std::string best = withGoal(0);
  if (best.size() > kMaxTaskHandleBytes) return text;  // the ids alone are too long
  std::size_t fits = 0, tooLong = h.goal.size();
  while (tooLong - fits > 1) {
    const std::size_t mid = fits + (tooLong - fits) / 2;
    std::string t = withGoal(mid);
    if (t.size() <= kMaxTaskHandleBytes) {
      fits = mid;
      best = std::move(t);
    } else {
      tooLong = mid;
    }
  }
  return best;
}

std::optional<TaskHandle> decodeTaskHandle(std::string_view text, std::string_view key) {
  std::optional<json::Object> o = verifyPayload(kPrefix, text, key, kMaxTaskHandleBytes);
  if (!o) return std::nullopt;
  const std::string* kind = field(*o, "k");
  const std::string* history = field(*o, "h");
  const std::string* task = field(*o, "t");
  const std::string* device = field(*o, "d");
  const std::string* mode = field(*o, "m");
  const double* createdAt = millisOf(o->find("c"));
  if (kind == nullptr || history == nullptr || task == nullptr || device == nullptr || mode == nullptr ||
      createdAt == nullptr || history->empty() || *kind != "run") {
    return std::nullopt;
  }
  TaskHandle h;
  h.kind = TaskHandle::Kind::Run;
  h.historyID = *history;
  h.taskID = *task;
  h.deviceID = *device;
  h.mode = *mode;
  h.createdAtMillis = static_cast<std::int64_t>(*createdAt);
  if (const std::string* sealed = field(*o, "ge")) {
    std::optional<std::string> goal = openGoal(*sealed, key);
    if (!goal) return std::nullopt;
    h.goal = std::move(*goal);
  }
  h.goalCut = o->find("gc") != nullptr;
  if (const json::Value* a = o->find("a"); a != nullptr && std::get_if<bool>(&a->v) != nullptr) {
    const double* expires = millisOf(o->find("x"));
    if (expires == nullptr) return std::nullopt;
    h.approval = std::get<bool>(a->v);
    h.expiresAtMillis = static_cast<std::int64_t>(*expires);
  }
  return h;
}

// 1500 gives 1970-01-01T00:00:01.500Z.
std::string isoTime(std::int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// Wall-clock time, since readTask compares it with a creation time another process may have
// written.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace halvo::mcp
