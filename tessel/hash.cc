/*
 * Computes a post's hash as a BLAKE2b digest in base32, cut to the length asked for. Twt::Hash
 * settles the form, joins the author's address, the creation time and the literal text with line
 * feeds, and passes that payload to hash, which cuts the string HashFull encodes. A cached value
 * is looked up before the payload is built and stored after hashing, for the first form only.
 */
#include "tessel/hash.h"

#include <sodium.h>

#include <algorithm>
#include <cstdint>

#include "tessel/ast.h"

namespace tessel {
namespace {

constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr size_t kDigestLen = 32;
// Rounded up: 256 bits fill 51 characters and leave one bit for a 52nd.
constexpr size_t kEncodedLen = (kDigestLen * 8 + 4) / 5;  // 52

// RFC 4648 base32, lower-case alphabet, no padding.
void EncodeBase32(const unsigned char* in, size_t n, char* out) {
  uint32_t buf = 0;
  int bits = 0;
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    // Bits already written run off the top; at most the 12 low bits are still needed.
    buf = (buf << 8) | in[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out[o++] = kBase32[(buf >> bits) & 0x1F];
    }
  }
  if (bits > 0) out[o++] = kBase32[(buf << (5 - bits)) & 0x1F];
}

void Digest(std::string_view text, unsigned char* out) {
  // sodium_init picks the fastest implementation; it is idempotent and the
  // digest is correct without it, so its result needs no check.
  static const int init = sodium_init();
  (void)init;
  crypto_generichash(out, kDigestLen, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr,
                     0);
}

}  // namespace

std::string HashFull(std::string_view text) {
  unsigned char digest[kDigestLen];
  Digest(text, digest);
  std::string out(kEncodedLen, '\0');
  EncodeBase32(digest, kDigestLen, out.data());
  return out;
}

std::string hash(std::string_view text, const types::HashOptions& opts) {
  // Clamping comes before the cast, since a negative int would become a huge size_t.
  const size_t keep = static_cast<size_t>(std::clamp(opts.Length, 0, static_cast<int>(kEncodedLen)));
  if (keep == 0) return {};
  std::string full = HashFull(text);
  if (opts.Form == types::HashForm::V2) return full.substr(0, keep);
  return full.substr(kEncodedLen - keep);
}

std::string Twt::Hash(const std::vector<types::HashOption>& opts) {
  types::HashOptions o = types::NewHashOptions(opts);
  if (o.Form == types::HashForm::ByCreation) {
    if (Created().Before(Time::FromUnix(kHashV2EpochUnix, 0))) {
      o.Form = types::HashForm::V1;
    } else {
      o.Form = types::HashForm::V2;
      // Replaces any length given along with ByCreation.
      o.Length = 12;
    }
  }
  // The cache holds the first form, the one every caller in the library asks for.
  const bool cached = o.Form == types::HashForm::V1;
  if (cached && !o.NoCache && !CachedHash().empty()) return CachedHash();
  std::string payload;
  if (twter_) {
    payload.reserve(twter_->URI.size() + 64);
    payload += twter_->HashingURI.empty() ? twter_->URI : twter_->HashingURI;
  }
  payload.push_back('\n');
  Created().AppendRFC3339(payload);
  payload.push_back('\n');
  AppendLiteralText(payload);
  std::string h = tessel::hash(payload, o);
  // An empty h, from a length of 0, reads as no cache at the next call.
  if (cached) SetHash(h);
  return h;
}

}  // namespace tessel
