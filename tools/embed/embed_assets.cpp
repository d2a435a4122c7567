// Build step: embeds the built front end into the program.
//
//   embed_assets <site folder> <output .cpp>
//
// Every regular file below the site folder becomes one entry of the asset
// table, keyed "/" + its relative path, stored as a raw Brotli stream. Beside
// the table the output holds the script-hash list ("'sha256-<base64>'" of each
// ".js" file's bytes, in ascending bytewise order of the keys) and the page map
// (every ".html" page with the hashes of its own inline scripts and styles).
// The policy admits no inline script or style, so a page that carries one
// fails the build instead of being hashed.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Asset {
  std::string key;
  std::string bytes;
  std::string brotli;
};

std::optional<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<std::string> brotli_compress(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  if (out.empty()) out.resize(16);
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(out_size);
  return out;
}

std::string script_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_name_char(char c) { return !is_space(c) && c != '>' && c != '/' && c != '=' && c != '"' && c != '\''; }

// Finds inline scripts and styles in a page: a <script> element with content,
// a <style> element, a style attribute or an event-handler (on...) attribute.
// Returns a description of the first one, or nothing.
std::optional<std::string> find_inline_code(std::string_view html) {
  const std::string lc = lower(html);
  std::size_t i = 0;
  while ((i = lc.find('<', i)) != std::string::npos) {
    if (lc.compare(i, 4, "<!--") == 0) {
      const std::size_t end = lc.find("-->", i + 4);
      if (end == std::string::npos) return std::nullopt;
      i = end + 3;
      continue;
    }
    std::size_t j = i + 1;
    if (j < lc.size() && (lc[j] == '/' || lc[j] == '!' || lc[j] == '?')) {
      i = j;
      continue;
    }
    std::size_t name_end = j;
    while (name_end < lc.size() && is_name_char(lc[name_end])) ++name_end;
    const std::string tag = lc.substr(j, name_end - j);
    if (tag.empty()) {
      i = j;
      continue;
    }
    // Attributes up to the end of the tag.
    std::size_t k = name_end;
    while (k < lc.size() && lc[k] != '>') {
      if (is_space(lc[k]) || lc[k] == '/') {
        ++k;
        continue;
      }
      std::size_t a = k;
      while (k < lc.size() && is_name_char(lc[k])) ++k;
      const std::string attr = lc.substr(a, k - a);
      if (attr.empty()) {
        ++k;
        continue;
      }
      if (attr == "style") return "a style attribute on <" + tag + ">";
      if (attr.size() > 2 && attr.starts_with("on")) return "an event-handler attribute " + attr + " on <" + tag + ">";
      while (k < lc.size() && is_space(lc[k])) ++k;
      if (k < lc.size() && lc[k] == '=') {
        ++k;
        while (k < lc.size() && is_space(lc[k])) ++k;
        if (k < lc.size() && (lc[k] == '"' || lc[k] == '\'')) {
          const char q = lc[k];
          const std::size_t close = lc.find(q, k + 1);
          k = close == std::string::npos ? lc.size() : close + 1;
        } else {
          while (k < lc.size() && !is_space(lc[k]) && lc[k] != '>') ++k;
        }
      }
    }
    if (k >= lc.size()) return std::nullopt;
    const std::size_t content_start = k + 1;
    if (tag == "style") return std::string("a <style> element");
    if (tag == "script") {
      const std::size_t close = lc.find("</script", content_start);
      const std::size_t content_end = close == std::string::npos ? lc.size() : close;
      const bool has_content =
          std::any_of(lc.begin() + static_cast<std::ptrdiff_t>(content_start),
                      lc.begin() + static_cast<std::ptrdiff_t>(content_end), [](char c) { return !is_space(c); });
      if (has_content) return std::string("an inline <script> element");
      i = content_end;
      continue;
    }
    i = content_start;
  }
  return std::nullopt;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
      out += buf;
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

std::string generate(const std::vector<Asset>& assets, const std::vector<std::string>& script_hashes,
                     const std::vector<std::string>& pages) {
  std::string o;
  o += "// Generated by tools/embed/embed_assets from the built front end. Do not edit.\n";
  o += "#include \"shell/assets.hpp\"\n\n";
  o += "namespace heathstall::shell {\nnamespace {\n\n";
  for (std::size_t n = 0; n < assets.size(); ++n) {
    o += "// " + assets[n].key + "\n";
    o += "constexpr unsigned char kData" + std::to_string(n) + "[] = {";
    const std::string& b = assets[n].brotli;
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i % 24 == 0) o += "\n ";
      o += std::to_string(static_cast<unsigned char>(b[i]));
      o += ',';
    }
    o += "\n};\n";
  }
  o += "\nstd::string_view bytes(const unsigned char* p, std::size_t n) {\n"
       "  return std::string_view(reinterpret_cast<const char*>(p), n);\n}\n\n";
  o += "}  // namespace\n\n";
  o += "const EmbeddedAssets& embedded_assets() {\n";
  o += "  static const EmbeddedFile files[] = {\n";
  for (std::size_t n = 0; n < assets.size(); ++n) {
    o += "      {" + cpp_string(assets[n].key) + ", bytes(kData" + std::to_string(n) + ", sizeof kData" +
         std::to_string(n) + ")},\n";
  }
  o += "  };\n";
  if (!script_hashes.empty()) {
    o += "  static const std::string_view script_hashes[] = {\n";
    for (const std::string& h : script_hashes) o += "      " + cpp_string(h) + ",\n";
    o += "  };\n";
  }
  if (!pages.empty()) {
    o += "  static const PageHashes pages[] = {\n";
    for (const std::string& p : pages) o += "      {" + cpp_string(p) + ", {}},\n";
    o += "  };\n";
  }
  o += "  static const EmbeddedAssets assets{files, ";
  o += script_hashes.empty() ? "{}, " : "script_hashes, ";
  o += pages.empty() ? "{}" : "pages";
  o += "};\n  return assets;\n}\n\n}  // namespace heathstall::shell\n";
  return o;
}

int fail(const std::string& message) {
  std::cerr << "embed_assets: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: embed_assets <site folder> <output .cpp>");
  const fs::path site = argv[1];
  const fs::path output = argv[2];

  std::error_code ec;
  if (!fs::is_directory(site, ec)) return fail("no such folder: " + site.string());

  std::vector<Asset> assets;
  for (auto it = fs::recursive_directory_iterator(site, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), site).generic_string();
    auto bytes = read_all(it->path());
    if (!bytes) return fail("cannot read " + it->path().string());
    assets.push_back(Asset{"/" + rel, std::move(*bytes), {}});
  }
  if (ec) return fail("cannot list " + site.string() + ": " + ec.message());
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });

  if (std::none_of(assets.begin(), assets.end(), [](const Asset& a) { return a.key == "/index.html"; })) {
    return fail(site.string() + " has no index.html");
  }

  std::vector<std::string> script_hashes;
  std::vector<std::string> pages;
  for (Asset& a : assets) {
    if (a.key.ends_with(".js")) script_hashes.push_back(script_hash(a.bytes));
    if (a.key.ends_with(".html")) {
      if (auto found = find_inline_code(a.bytes)) {
        return fail(a.key + " carries " + *found +
                    "; the content-security policy runs no inline script or style, move it into a file");
      }
      pages.push_back(a.key);
    }
    auto compressed = brotli_compress(a.bytes);
    if (!compressed) return fail("cannot compress " + a.key);
    a.brotli = std::move(*compressed);
  }

  const std::string source = generate(assets, script_hashes, pages);
  const fs::path tmp = output.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << source;
    out.close();
    if (!out) return fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, output, ec);
  if (ec) return fail("cannot write " + output.string() + ": " + ec.message());
  return 0;
}
