/*
 * Answers a request path from the embedded, Brotli-compressed file table. serve_asset normalizes
 * the path, tries a fixed list of candidate keys ending with the entry document, and uses the
 * first one that EmbeddedAssets::get finds and can decode. The content type comes from the bytes'
 * signature when they have one (SVG excepted), else from the requested path's extension. A
 * response whose served key ends in ".html" also carries a Content-Security-Policy with the script
 * hashes added to script-src. No state is kept between calls.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "core/text.hpp"

namespace heathstall::shell {
namespace {

constexpr std::size_t kChunkBytes = 4096;
constexpr std::string_view kEntryDocument = "index.html";

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Streams `stored` through the decoder 4096 bytes at a time and appends each output block to
// `out`. Anything but one complete stream that uses every input byte gives nullopt, so truncated,
// trailing or corrupt data all read as a missing file.
std::optional<std::string> decompress(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::string out;
  out.reserve(stored.size());
  std::array<std::uint8_t, kChunkBytes> in_buf{};
  std::array<std::uint8_t, kChunkBytes> out_buf{};
  std::size_t consumed = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in_buf.data();

  for (;;) {
    // The input block is refilled only once the decoder has taken all of the previous one. On
    // NEEDS_MORE_OUTPUT the unread rest stays in in_buf, with next_in still pointing at it.
    if (avail_in == 0 && consumed < stored.size()) {
      avail_in = std::min(kChunkBytes, stored.size() - consumed);
      std::copy_n(stored.data() + consumed, avail_in, reinterpret_cast<char*>(in_buf.data()));
      consumed += avail_in;
      next_in = in_buf.data();
    }
    std::size_t avail_out = out_buf.size();
    std::uint8_t* next_out = out_buf.data();
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Output is appended after every call, whatever the result, so a full out_buf is drained
    // before NEEDS_MORE_OUTPUT loops for more.
    out.append(reinterpret_cast<const char*>(out_buf.data()), out_buf.size() - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the data is not one Brotli stream.
        if (avail_in != 0 || consumed != stored.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (consumed == stored.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default: return std::nullopt;
    }
  }
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the "%": "a%2Fb" becomes "a/b", while "%zz" and a "%4" at the
    // very end stay as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_html_white_space(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// The HTML signatures of the MIME sniffing rules: after leading white space, one
// of these (case-insensitive) followed by a space or ">".
bool looks_like_html(std::string_view bytes) {
  static constexpr std::array<std::string_view, 17> kPatterns = {
      "<!doctype html", "<html",  "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table", "<a",
      "<style",         "<title", "<b",    "<body",   "<br",     "<p",  "<!--"};
  std::size_t i = 0;
  while (i < bytes.size() && is_html_white_space(static_cast<unsigned char>(bytes[i]))) ++i;
  const std::string head = to_lower_ascii(bytes.substr(i, 16));
  for (std::string_view p : kPatterns) {
    // The head must be longer than the pattern so a terminator exists. "  <HTML>" matches "<html"
    // followed by ">", while "<abbr>" fails because "<a" is followed by "b".
    if (head.size() > p.size() && std::string_view(head).starts_with(p)) {
      const char t = head[p.size()];
      if (t == ' ' || t == '>') return true;
    }
  }
  return false;
}

// The content type the bytes' signature names, if any.
std::optional<std::string_view> sniff(std::string_view b) {
  if (b.starts_with("wOF2") || b.starts_with("wOFF")) return "application/font-woff";
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  // Signatures that hold a NUL byte are given with an explicit length, because a plain literal
  // would end at the NUL.
  if (b.starts_with(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (b.starts_with("%PDF-")) return "application/pdf";
  if (b.starts_with(std::string_view("\0asm", 4))) return "application/wasm";
  if (looks_like_html(b)) return "text/html";
  return std::nullopt;
}

std::string_view type_from_extension(std::string_view path) {
  // Only the last path segment is searched for a dot, so "/v1.2/page" has no extension and is
  // text/html. The extension is lowercased, so "/App.CSS" is text/css.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  const std::string ext = to_lower_ascii(name.substr(dot + 1));
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Entry, 16> kTypes = {{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"svg", "image/svg+xml"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  }};
  for (const Entry& e : kTypes) {
    if (e.ext == ext) return e.type;
  }
  return "text/html";
}

// Typed by the requested path, not the served key. For "/about" served from "/index.html" there is
// no extension, so the sniffed HTML signature, or else the text/html default, decides.
std::string_view content_type(std::string_view requested_path, std::string_view bytes) {
  // SVG is never sniffed: an SVG file that starts with "<!-- " would match the HTML signatures and
  // go out as text/html.
  if (!ends_with(to_lower_ascii(requested_path), ".svg")) {
    if (auto sniffed = sniff(bytes)) return *sniffed;
  }
  return type_from_extension(requested_path);
}

std::vector<std::string_view> split_sources(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_html_white_space(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_html_white_space(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// The policy with the page's script hashes appended to script-src (created when
// the policy has none) and its style hashes, of which there are none, to style-src.
std::string complete_policy(std::string_view csp, const std::vector<std::string>& script_hashes) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // The `<=` lets the last segment be read: the text after the final ";", or the whole text when
  // there is none. Empty segments such as ";;" yield no directive.
  while (start <= csp.size()) {
    std::size_t end = csp.find(';', start);
    if (end == std::string_view::npos) end = csp.size();
    auto tokens = split_sources(csp.substr(start, end - start));
    if (!tokens.empty()) {
      Directive d{std::string(tokens.front()), {}};
      for (std::size_t k = 1; k < tokens.size(); ++k) d.sources.emplace_back(tokens[k]);
      directives.push_back(std::move(d));
    }
    start = end + 1;
  }

  // Hashes go to the first directive named script-src, in any letter case; with none, one is added
  // at the end. For example, "default-src 'self'" with hash 'h' becomes "default-src 'self';
  // script-src 'h'".
  if (!script_hashes.empty()) {
    auto it = std::find_if(directives.begin(), directives.end(),
                           [](const Directive& d) { return to_lower_ascii(d.name) == "script-src"; });
    if (it == directives.end()) {
      directives.push_back(Directive{"script-src", {}});
      it = std::prev(directives.end());
    }
    it->sources.insert(it->sources.end(), script_hashes.begin(), script_hashes.end());
  }

  // Rebuilt with single spaces and "; " separators, so extra white space and a trailing ";" in the
  // input do not survive.
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

}  // namespace

// A linear scan in which the first file with the key is decompressed. A stored stream that fails
// to decode gives nullopt, just like an absent key.
std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  for (const EmbeddedFile& f : files) {
    if (f.key == key) return decompress(f.brotli);
  }
  return std::nullopt;
}

std::vector<std::string> EmbeddedAssets::hashes(std::string_view page) const {
  std::vector<std::string> out(script_hashes.begin(), script_hashes.end());
  for (const PageHashes& p : pages) {
    if (p.page == page) {
      out.insert(out.end(), p.hashes.begin(), p.hashes.end());
      break;
    }
  }
  return out;
}

AssetResponse serve_asset(const EmbeddedAssets& assets, std::string_view csp, std::string_view request_path) {
  // 1. The path: one trailing "/" off, percent-decoded, leading "/" off.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  // Both "/docs/" and "/docs" become "docs", and "/" becomes empty and so the entry document. The
  // trailing "/" is cut before decoding, so an encoded "%2F" at the end stays.
  std::string path = core::utf8_lossy(percent_decode(request_path));
  if (path.empty()) {
    path = kEntryDocument;
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // 2. The first candidate in the table is served; the entry document is the last one.
  const std::array<std::string, 4> candidates = {
      "/" + path,
      "/" + path + ".html",
      "/" + path + "/index.html",
      "/" + std::string(kEntryDocument),
  };
  std::string served_key;
  std::optional<std::string> bytes;
  // For "docs" the keys tried are "/docs", "/docs.html", "/docs/index.html", then "/index.html". A
  // key that exists but fails to decompress is passed over like a missing one.
  for (const std::string& key : candidates) {
    bytes = assets.get(key);
    if (bytes) {
      served_key = key;
      break;
    }
  }
  if (!bytes) {
    return AssetResponse{500, {{"Content-Type", "text/plain"}}, "the entry document is missing"};
  }

  AssetResponse response;
  response.status = 200;
  const std::string_view type = content_type(path, *bytes);
  response.headers.emplace_back("Content-Type", std::string(type));
  // 3. An HTML page goes out as UTF-8 under the completed policy.
  if (ends_with(served_key, ".html")) {
    response.body = core::utf8_lossy(*bytes);
    response.headers.emplace_back("Content-Security-Policy", complete_policy(csp, assets.hashes(served_key)));
  } else {
    response.body = std::move(*bytes);
  }
  return response;
}

}  // namespace heathstall::shell
