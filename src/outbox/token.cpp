/*
 * Reads a token's claims without checking its signature: token_claims decodes the text between the
 * first and second dots with the local base64url decoder and keeps it only if it parses as a JSON
 * object, and token_subject takes a non-empty text `sub` from those claims.
 */
#include "outbox/token.hpp"

namespace heathstall::outbox {
namespace {

// Base64url (padding allowed, as the page's decoder takes it); absent on any
// other character or a dangling bit count that no encoder makes.
std::optional<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = 0;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-' || c == '+') {
      v = 62;
    } else if (c == '_' || c == '/') {
      v = 63;
    } else {
      return std::nullopt;
    }
    // Each character adds six bits and each full eight go out as a byte: "QQ" (16, 16) leaves 1040
    // with 12 bits, and 1040 >> 4 is 65, the byte 'A'; only low bits are ever read.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // With the padding gone, a length of 4k+1 leaves one six-bit character that can make no byte.
  if (text.size() % 4 == 1) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<core::Json> token_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  // A token with a single dot reads everything after it as the middle part.
  std::string_view part = token.substr(first + 1);
  if (const auto second = part.find('.'); second != std::string_view::npos) part = part.substr(0, second);
  auto bytes = base64url_decode(part);
  if (!bytes) return std::nullopt;
  auto claims = core::parse(*bytes);
  if (!claims || !claims->is_object()) return std::nullopt;
  return std::move(*claims);
}

std::optional<std::string> token_subject(std::string_view token) {
  auto claims = token_claims(token);
  if (!claims) return std::nullopt;
  const auto sub = claims->find("sub");
  if (sub == claims->end() || !sub->is_string()) return std::nullopt;
  std::string id = sub->get<std::string>();
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace heathstall::outbox
