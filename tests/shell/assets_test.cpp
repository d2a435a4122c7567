/*
 * Checks the program's embedded asset table against the site folder it was built from. It also
 * checks how serve_asset answers paths, how EmbeddedAssets::get decompresses, and how the external
 * embed tool accepts or refuses sites. Local helpers make Brotli streams, compute
 * content-security-policy hash sources with OpenSSL, and split a policy text into directives. Site
 * holds its keys and compressed bytes in its own strings so the table's views stay valid. The tool
 * tests write small sites into temporary folders, run the tool as a child process, and check its
 * exit status, its standard-error message and whether the output file appears.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace heathstall::shell {
namespace {

namespace fs = std::filesystem;

// Compresses into a buffer sized to the encoder's worst-case bound plus some slack, then shrinks
// the buffer to the length actually written. A failed compression is recorded as a test failure
// rather than stopping the test.
std::string brotli(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes the encoder wrote.
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// Builds a policy source of the form 'sha256-<base64>'. The 32-byte SHA-256 digest encodes to 44
// base64 characters plus a terminating NUL, which fits in 64. Resizing to EVP_EncodeBlock's return
// value drops the NUL and the unused tail, so each result is 8 + 44 + 1 = 53 characters long.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(64, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, len)));
  return "'sha256-" + b64 + "'";
}

// Returns the first header whose name matches exactly, case included. The "<absent>" text lets
// tests compare a missing header as an ordinary string.
std::string header(const AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

// Directive name -> sources in order.
std::map<std::string, std::vector<std::string>> parse_policy(const std::string& policy) {
  // Splits on ';' and then on spaces; the first token names the directive and the rest are its
  // sources, in order. For example, "a x y; b" gives {a: [x, y], b: []}. Empty segments add
  // nothing, and a directive that appears twice fails the test, with the later one kept.
  std::map<std::string, std::vector<std::string>> out;
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    std::vector<std::string> tokens;
    std::string token;
    for (char c : policy.substr(start, end - start)) {
      if (c == ' ') {
        // The moved-from string is cleared before reuse, because its contents after a move are
        // unspecified.
        if (!token.empty()) tokens.push_back(std::move(token));
        token.clear();
      } else {
        token += c;
      }
    }
    if (!token.empty()) tokens.push_back(token);
    if (!tokens.empty()) {
      EXPECT_EQ(out.count(tokens[0]), 0u) << "directive twice: " << tokens[0];
      out[tokens[0]] = std::vector<std::string>(tokens.begin() + 1, tokens.end());
    }
    // Steps past the ';'. After the last segment, end equals the size, so start moves beyond it
    // and the loop ends.
    start = end + 1;
  }
  return out;
}

// The base policy handed to serve_asset. Its script-src 'self' is the directive the server
// extends; style-src with 'unsafe-inline' is checked below to come back unchanged.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' "
    "http://ipc.localhost http://heathstall.localhost https://*.heathstall.uk wss://*.heathstall.uk; "
    "object-src 'none'; frame-src 'none'; base-uri 'self'";

// ---------------------------------------------------------------------------
// The program's own table, against the folder it was generated from.

TEST(EmbeddedAssetTable, EveryFileOfTheSiteDecompressesToItsBytes) {
  // Each regular file under the site folder must map to the key "/" + its relative path,
  // decompress to the file's exact bytes, and appear once. The key set must equal the file set in
  // both directions.
  const EmbeddedAssets& assets = embedded_assets();
  const fs::path site = HS_EMBEDDED_SITE_DIR;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(site)) {
    // generic_string uses '/' separators, matching the form of the keys.
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), site).generic_string());
  }
  std::set<std::string> keys;
  for (const EmbeddedFile& f : assets.files) {
    EXPECT_TRUE(keys.insert(std::string(f.key)).second) << "duplicate key " << f.key;
    const auto bytes = assets.get(f.key);
    ASSERT_TRUE(bytes.has_value()) << f.key;
    // Drops the key's leading '/' so the key can be appended to the site folder.
    EXPECT_EQ(*bytes, test::read_file(site / std::string(f.key.substr(1)))) << f.key;
  }
  EXPECT_EQ(keys, on_disk);
  EXPECT_TRUE(keys.contains("/index.html"));
}

// The expected list is the hash source of each decompressed .js file, taken in sorted key order.
// The stored script_hashes must match it element by element, in that order.
TEST(EmbeddedAssetTable, ScriptHashesAreThoseOfTheScriptsInKeyOrder) {
  const EmbeddedAssets& assets = embedded_assets();
  std::vector<std::string> script_keys;
  for (const EmbeddedFile& f : assets.files) {
    if (f.key.ends_with(".js")) script_keys.emplace_back(f.key);
  }
  ASSERT_FALSE(script_keys.empty());
  // Sorts by std::string comparison, which is byte order.
  std::sort(script_keys.begin(), script_keys.end());
  std::vector<std::string> expected;
  for (const std::string& key : script_keys) expected.push_back(sha256_source(*assets.get(key)));

  const std::vector<std::string> actual(assets.script_hashes.begin(), assets.script_hashes.end());
  EXPECT_EQ(actual, expected);
  // 53 = the length of "'sha256-", plus 44 base64 characters, plus the closing quote, as
  // sha256_source shows.
  for (const std::string& h : actual) EXPECT_EQ(h.size(), 53u) << h;
}

// The entry document has a pages entry whose own list is empty. So hashes() gives it only the
// shared script hashes, the same as it gives a page with no entry at all.
TEST(EmbeddedAssetTable, EntryDocumentHasNoInlineHashesOfItsOwn) {
  const EmbeddedAssets& assets = embedded_assets();
  const std::vector<std::string> scripts(assets.script_hashes.begin(), assets.script_hashes.end());
  EXPECT_EQ(assets.hashes("/index.html"), scripts);
  EXPECT_EQ(assets.hashes("/no-such-page.html"), scripts);
  auto page = std::find_if(assets.pages.begin(), assets.pages.end(),
                           [](const PageHashes& p) { return p.page == "/index.html"; });
  ASSERT_NE(page, assets.pages.end());
  EXPECT_TRUE(page->hashes.empty());
}

// "/" serves the entry document's decompressed bytes. Its script-src becomes 'self' followed by
// each script hash from the table.
TEST(EmbeddedAssetTable, EntryDocumentIsServedUnderTheCompletedPolicy) {
  const EmbeddedAssets& assets = embedded_assets();
  const AssetResponse r = serve_asset(assets, kPolicy, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, *assets.get("/index.html"));
  EXPECT_EQ(header(r, "Content-Type"), "text/html");
  std::vector<std::string> script_src = {"'self'"};
  script_src.insert(script_src.end(), assets.script_hashes.begin(), assets.script_hashes.end());
  EXPECT_EQ(parse_policy(header(r, "Content-Security-Policy"))["script-src"], script_src);
}

// ---------------------------------------------------------------------------
// Serving, on a table made here.

struct Site {
  // keys and stored own the bytes. files holds views into them, and assets holds views into files,
  // script_hashes and pages. A Site must therefore not be copied after build, and build must run
  // again after any later add.
  std::vector<std::string> keys;
  std::vector<std::string> stored;
  std::vector<EmbeddedFile> files;
  std::vector<std::string_view> script_hashes;
  std::vector<std::string_view> own_hashes;
  std::vector<PageHashes> pages;
  EmbeddedAssets assets;

  // add compresses the bytes; add_stored keeps them as given, so tests can store streams that fail
  // to decompress.
  void add(std::string key, const std::string& bytes) { add_stored(std::move(key), brotli(bytes)); }
  void add_stored(std::string key, std::string stored_bytes) {
    keys.push_back(std::move(key));
    stored.push_back(std::move(stored_bytes));
  }
  const EmbeddedAssets& build() {
    // Clearing first lets build be called again without duplicating entries.
    files.clear();
    // keys and stored are complete before the views are taken
    for (std::size_t i = 0; i < keys.size(); ++i) files.push_back({keys[i], stored[i]});
    // script_hashes and pages must already be set by the caller, because only views of them are
    // taken here.
    assets = EmbeddedAssets{files, script_hashes, pages};
    return assets;
  }
};

const std::string kIndex = "<!doctype html>\n<html lang=\"en\"><head><title>HeathStall</title></head></html>\n";
const std::string kAbout = "<html><body>about</body></html>";
const std::string kDocs = "<!DOCTYPE html><p>docs</p>";
const std::string kScript = "console.log('app');\n";
const std::string kStyle = "body { margin: 0 }\n";
// The length-taking constructor keeps the embedded NUL bytes that a plain literal would stop at.
const std::string kFont = std::string("wOF2\0\1\0\0", 8) + "font data";
const std::string kReplaced = "key of an invalid byte";
const std::string kData = "plain words";

Site make_site() {
  Site s;
  s.add("/index.html", kIndex);
  s.add("/about.html", kAbout);
  s.add("/docs/index.html", kDocs);
  s.add("/assets/app.js", kScript);
  s.add("/assets/app.css", kStyle);
  s.add("/assets/font.woff2", kFont);
  // A key of non-ASCII bytes. The cases below reach it through the escape "/%FF".
  s.add("/\xEF\xBF\xBD", kReplaced);
  s.add("/data.xyz", kData);
  // A non-ASCII key, reached below through its percent-escaped form "/caf%C3%A9.js".
  s.add("/caf\xC3\xA9.js", kScript);
  // get returns nullopt for this entry, so serving it falls back to the entry document.
  s.add_stored("/broken.js", "not a brotli stream at all");
  // The tests only check that these texts are copied into the policy in order; nothing checks
  // their form.
  s.script_hashes = {"'sha256-one'", "'sha256-two'"};
  s.own_hashes = {"'sha256-own'"};
  s.pages = {PageHashes{"/index.html", s.own_hashes}, PageHashes{"/about.html", {}}};
  return s;
}

TEST(ServeAsset, PathRulesCandidatesAndContentTypes) {
  struct Case {
    std::string_view path;
    const std::string* body;
    std::string_view type;
    bool policy;
  };
  // What the cases show: the leading '/' is added and a trailing '/' dropped; percent escapes are
  // decoded; "/about" finds "/about.html" and "/docs" finds "/docs/index.html". A path that finds
  // nothing, fails to decode or hits a broken stream gets the entry document, with the type still
  // taken from the path's extension. The policy comes only with .html keys and the fallback, not
  // with other stored files, even those labelled text/html.
  const Case cases[] = {
      {"/", &kIndex, "text/html", true},
      {"", &kIndex, "text/html", true},
      {"/index.html", &kIndex, "text/html", true},
      // the entry document's icon is not stored: entry document, labelled by the path
      {"/heathstall.svg", &kIndex, "image/svg+xml", true},
      // a screen name typed after the origin
      {"/settings/profile", &kIndex, "text/html", true},
      {"/missing.js", &kIndex, "text/html", true},
      {"/assets/app.css", &kStyle, "text/css", false},
      {"/assets/app.js", &kScript, "text/javascript", false},
      {"/assets/app.js/", &kScript, "text/javascript", false},
      {"assets/app.js", &kScript, "text/javascript", false},
      {"/assets/%61pp.js", &kScript, "text/javascript", false},
      {"/caf%C3%A9.js", &kScript, "text/javascript", false},
      {"/%FF", &kReplaced, "text/html", false},
      {"/100%", &kIndex, "text/html", true},
      {"/about", &kAbout, "text/html", true},
      {"/about/", &kAbout, "text/html", true},
      {"/docs", &kDocs, "text/html", true},
      {"/assets/font.woff2", &kFont, "application/font-woff", false},
      {"/data.xyz", &kData, "text/html", false},
      // a stream that does not decompress counts as missing
      {"/broken.js", &kIndex, "text/html", true},
  };
  // Kept in a named variable because assets holds views into it.
  Site site = make_site();
  const EmbeddedAssets& assets = site.build();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const AssetResponse r = serve_asset(assets, kPolicy, c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, *c.body);
    EXPECT_EQ(header(r, "Content-Type"), c.type);
    // Compares only whether a policy is present, not its text.
    EXPECT_EQ(header(r, "Content-Security-Policy") != "<absent>", c.policy);
  }
}

// script-src becomes 'self', then the table's script hashes, then the page's own hashes.
TEST(ServeAsset, PolicyGetsThePageHashesAfterSelfInScriptSrcOnly) {
  Site site = make_site();
  const EmbeddedAssets& assets = site.build();
  const auto original = parse_policy(std::string(kPolicy));

  struct Case {
    std::string_view path;
    std::vector<std::string> script_src;
  };
  const Case cases[] = {
      {"/", {"'self'", "'sha256-one'", "'sha256-two'", "'sha256-own'"}},
      {"/about", {"'self'", "'sha256-one'", "'sha256-two'"}},
      {"/docs", {"'self'", "'sha256-one'", "'sha256-two'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    auto policy = parse_policy(header(serve_asset(assets, kPolicy, c.path), "Content-Security-Policy"));
    EXPECT_EQ(policy["script-src"], c.script_src);
    // Putting the original script-src back lets one map comparison check every other directive at
    // once.
    policy["script-src"] = original.at("script-src");
    // every other directive, style-src with its 'unsafe-inline' included, is unchanged
    EXPECT_EQ(policy, original);
  }
}

// With no script-src in the policy, one is added holding only the hashes, without 'self';
// default-src is left as it was.
TEST(ServeAsset, PolicyWithoutScriptSrcGetsOneForTheHashes) {
  Site site = make_site();
  const AssetResponse r = serve_asset(site.build(), "default-src 'self'", "/about");
  const auto policy = parse_policy(header(r, "Content-Security-Policy"));
  EXPECT_EQ(policy.at("default-src"), std::vector<std::string>{"'self'"});
  EXPECT_EQ(policy.at("script-src"), (std::vector<std::string>{"'sha256-one'", "'sha256-two'"}));
}

// A byte that is not valid UTF-8 in an HTML body comes out as the three bytes expected below.
TEST(ServeAsset, HtmlPageIsSentAsUtf8) {
  Site site;
  site.add("/index.html", "<html>\xFF</html>");
  const AssetResponse r = serve_asset(site.build(), kPolicy, "/");
  EXPECT_EQ(r.body, "<html>\xEF\xBF\xBD</html>");
}

// When the entry document is missing or will not decompress, the response is 500. It still carries
// a Content-Type but has no policy.
TEST(ServeAsset, MissingOrUndecodableEntryDocumentIs500) {
  Site missing;
  missing.add("/assets/app.js", kScript);
  Site broken;
  // These four bytes are not a valid Brotli stream, so get fails for this entry.
  broken.add_stored("/index.html", std::string("\xFF\xFF\xFF\xFF", 4));
  for (Site* s : {&missing, &broken}) {
    const AssetResponse r = serve_asset(s->build(), kPolicy, "/elsewhere");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(header(r, "Content-Type"), "<absent>");
    EXPECT_EQ(header(r, "Content-Security-Policy"), "<absent>");
  }
  // a stored file is still served
  EXPECT_EQ(serve_asset(missing.build(), kPolicy, "/assets/app.js").status, 200);
}

// get accepts only a stream that decodes completely, with nothing left over. A truncated stream,
// extra trailing bytes, an unknown key and a key without its leading '/' all give nullopt, while
// an empty file round-trips to "".
TEST(EmbeddedAssetsGet, DecompressesWholeStreamsAndRefusesDamagedOnes) {
  std::string big;
  // Builds more than 300000 bytes of comma-separated numbers. For example, i = 13 gives 102947 %
  // 100003 = 2944.
  for (int i = 0; big.size() < 300'000; ++i) big += std::to_string(i * 7919 % 100'003) + ",";
  const std::string good = brotli(big);
  Site site;
  site.add("/empty.txt", "");
  site.add("/big.js", big);
  site.add_stored("/truncated.js", good.substr(0, good.size() / 2));
  site.add_stored("/trailing.js", good + "extra");
  const EmbeddedAssets& assets = site.build();
  EXPECT_EQ(assets.get("/empty.txt"), std::optional<std::string>(""));
  EXPECT_EQ(assets.get("/big.js"), std::optional<std::string>(big));
  EXPECT_EQ(assets.get("/truncated.js"), std::nullopt);
  EXPECT_EQ(assets.get("/trailing.js"), std::nullopt);
  EXPECT_EQ(assets.get("/absent.js"), std::nullopt);
  EXPECT_EQ(assets.get("big.js"), std::nullopt);
}

// ---------------------------------------------------------------------------
// The embed tool.

int run_tool(const fs::path& site, const fs::path& out) {
  // Each argument is wrapped in single quotes for the shell, and standard error is discarded.
  const std::string cmd =
      "'" + std::string(HS_EMBED_TOOL) + "' '" + site.string() + "' '" + out.string() + "' 2>/dev/null";
  const int status = std::system(cmd.c_str());
  // A child that did not exit normally, such as one killed by a signal, counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A page with inline script, a style element, a style attribute or an event handler is refused,
// whatever the tag case. Markup inside a comment, and the words only as attribute values, are
// accepted.
TEST(EmbedTool, RefusesPagesWithInlineScriptOrStyle) {
  struct Case {
    std::string_view name;
    std::string head;
    bool accepted;
  };
  const Case cases[] = {
      {"module script from a file", R"(<script type="module" crossorigin src="/assets/app.js"></script>)", true},
      {"style sheet from a file", R"(<link rel="stylesheet" href="/assets/app.css">)", true},
      {"commented-out script", "<!-- <script>alert(1)</script> -->", true},
      {"attribute value naming style", R"(<meta name="style" content="onload">)", true},
      {"inline script", "<script>console.log(1)</script>", false},
      {"inline module script", "<SCRIPT type=\"module\">\n import './x.js'\n</SCRIPT>", false},
      {"style element", "<style>body{}</style>", false},
      {"style attribute", R"(<div style="color: red"></div>)", false},
      {"event handler", R"x(<body onload="go()"></body>)x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    test::TempDir dir;
    fs::create_directories(dir / "site/assets");
    // The app.js file gives the module reference in the accepted case a file to point at.
    test::write_file(dir / "site/index.html", "<!doctype html><html><head>" + c.head + "</head></html>");
    test::write_file(dir / "site/assets/app.js", kScript);
    const int rc = run_tool(dir / "site", dir / "out.cpp");
    EXPECT_EQ(rc == 0, c.accepted) << "exit status " << rc;
    // A refused site leaves no output file.
    EXPECT_EQ(fs::exists(dir / "out.cpp"), c.accepted);
  }
}

// The tool's message (standard error) and exit status for a site.
struct ToolRun {
  // Stays -1 when popen fails or the child does not exit normally.
  int status = -1;
  std::string message;
};

ToolRun run_tool_capturing(const fs::path& site, const fs::path& out) {
  const std::string cmd =
      "'" + std::string(HS_EMBED_TOOL) + "' '" + site.string() + "' '" + out.string() + "' 2>&1 >/dev/null";
  ToolRun run;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) run.message += buf;
  // pclose returns the child's wait status, which is decoded as in run_tool.
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// What the content-security policy refuses at run time fails the build, with
// the file, the line and what was found; the same words inside strings,
// comments or regular expressions of library code do not.
TEST(EmbedTool, RefusesWhatThePolicyRefusesAtRunTimeAndSaysWhere) {
  struct Case {
    std::string_view name;
    std::string file;  // under the site folder
    std::string content;
    // The expected text is "<key> line <n> carries <what>;", with the key taken from the site root
    // and lines counted from 1.
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      // scripts
      {"error texts naming eval", "assets/a.js", R"~(throw new Error("eval is not allowed; nor is new Function()");)~",
       ""},
      {"comments", "assets/a.js", "// eval(x)\n/* new Function('a') */\nlet a = 1;", ""},
      {"regular expressions", "assets/a.js",
       R"~(const r = /eval\(/g; const s = x.replace(/"/g, "'"); f(/[/]Function(/);)~", ""},
      {"template text", "assets/a.js", "const t = `${a}eval(${b})Function(`;", ""},
      {"properties of other objects", "assets/a.js", "obj.eval(1); a.Function(2); a?.eval(3); x.y.eval(4);", ""},
      {"division", "assets/a.js", "a = b / c; d = e / f(\"eval(\");", ""},
      {"documentation links and namespaces", "assets/a.js",
       R"~(const d = "https://react.dev/errors/"; const ns = "http://www.w3.org/2000/svg";)~", ""},
      {"the bare data: scheme compared", "assets/a.js", R"~(if (u.startsWith("data:")) { go(); })~", ""},
      {"a call of eval", "assets/a.js", R"~(eval("1+1");)~", "/assets/a.js line 1 carries a call of eval;"},
      {"eval of the global object", "assets/a.js", "let x;\nwindow.eval(code);",
       "/assets/a.js line 2 carries a call of eval;"},
      {"the Function constructor", "assets/a.js", "let x;\n\nconst f = new Function(\"return 1\");",
       "/assets/a.js line 3 carries a call of the Function constructor;"},
      {"Function called without new", "assets/a.js", R"~(var g = Function("return this")();)~",
       "/assets/a.js line 1 carries a call of the Function constructor;"},
      {"eval inside a template's expression", "assets/a.js", "const t = `a${ {b: 1}.b + eval(x) }c`;",
       "/assets/a.js line 1 carries a call of eval;"},
      {"a data: URL of a file", "assets/a.js", R"~(img.src = "data:image/png;base64,AAAA";)~",
       "/assets/a.js line 1 carries a data: URL in a string;"},
      {"a data: URL built in a template", "assets/a.js", "q = `data:image/svg+xml;utf-8,${svg}`;",
       "/assets/a.js line 1 carries a data: URL in a string;"},
      {"a module imported from elsewhere", "assets/a.js", R"~(import("https://cdn.example.com/x.js");)~",
       "/assets/a.js line 1 carries a remote URL imported as code;"},
      {"a static import from elsewhere", "assets/a.mjs", R"~(import x from "https://cdn.example.com/x.js";)~",
       "/assets/a.mjs line 1 carries a remote URL imported as code;"},
      // style sheets
      {"own files, texts and comments in a style sheet", "assets/a.css",
       R"~(a{background:url(/assets/x.png)} b{content:"http://x"} /* url(data:x) */ c{clip-path:url(#c)})~", ""},
      {"a data: URL in a style sheet", "assets/a.css",
       "a {}\nb { background: url(\"data:image/svg+xml;utf8,<svg/>\") }",
       "/assets/a.css line 2 carries a data: URL in url();"},
      {"a remote style sheet", "assets/a.css", R"~(@import "https://fonts.example.com/a.css";)~",
       "/assets/a.css line 1 carries a remote URL in @import;"},
      {"a font from elsewhere", "assets/a.css", "@font-face { src: URL(//fonts.example.com/a.woff2) }",
       "/assets/a.css line 1 carries a remote URL in url();"},
      // pages
      {"a page's own icon", "about.html", R"~(<link rel="icon" href="/heathstall.svg">)~", ""},
      {"an image as a data: URL", "about.html", "<p>\n<img src=\"data:image/png;base64,AA\">",
       "/about.html line 2 carries a data: URL in src of <img>;"},
      {"a script from elsewhere", "about.html",
       R"~(<script type="module" src="https://cdn.example.com/x.js"></script>)~",
       "/about.html line 1 carries a remote URL in src of <script>;"},
      {"a javascript: link", "about.html", R"~(<a href="javascript:go()">go</a>)~",
       "/about.html line 1 carries a javascript: URL in href of <a>;"},
      {"a remote image candidate", "about.html", R"~(<img srcset="/a.png 1x, https://x.example/b.png 2x">)~",
       "/about.html line 1 carries a remote URL in srcset of <img>;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    test::TempDir dir;
    // Created in advance because several case files live under assets/.
    fs::create_directories(dir / "site/assets");
    test::write_file(dir / "site/index.html", "<!doctype html><html></html>");
    test::write_file(dir / "site" / c.file, c.content);
    const ToolRun run = run_tool_capturing(dir / "site", dir / "out.cpp");
    if (c.refusal.empty()) {
      EXPECT_EQ(run.status, 0) << run.message;
      EXPECT_TRUE(fs::exists(dir / "out.cpp"));
    } else {
      EXPECT_NE(run.status, 0);
      // The refusal only has to appear somewhere in the message, so other output around it does
      // not matter.
      EXPECT_NE(run.message.find(c.refusal), std::string::npos) << run.message;
      EXPECT_FALSE(fs::exists(dir / "out.cpp"));
    }
  }
}

// The real front end passes the checks it is embedded under.
TEST(EmbedTool, AcceptsTheEmbeddedSite) {
  test::TempDir dir;
  // The output goes to a temporary folder, so the build's own generated file is left untouched.
  const ToolRun run = run_tool_capturing(HS_EMBEDDED_SITE_DIR, dir / "out.cpp");
  EXPECT_EQ(run.status, 0) << run.message;
}

// A folder with no index.html and a folder that does not exist are both refused.
TEST(EmbedTool, RefusesASiteWithoutEntryDocument) {
  test::TempDir dir;
  fs::create_directories(dir / "site");
  test::write_file(dir / "site/app.js", kScript);
  EXPECT_NE(run_tool(dir / "site", dir / "out.cpp"), 0);
  EXPECT_NE(run_tool(dir / "absent", dir / "out.cpp"), 0);
}

// b.js is written before a.js, yet a's hash must come first: "/assets/a.js" sorts before
// "/assets/nested/b.js" because 'a' < 'n'. This matches the sorted key order checked against the
// program's own table.
TEST(EmbedTool, WritesTheKeysAndScriptHashes) {
  test::TempDir dir;
  fs::create_directories(dir / "site/assets/nested");
  test::write_file(dir / "site/index.html", "<html></html>");
  test::write_file(dir / "site/assets/nested/b.js", "b()");
  test::write_file(dir / "site/assets/a.js", "a()");
  ASSERT_EQ(run_tool(dir / "site", dir / "out.cpp"), 0);
  const std::string out = test::read_file(dir / "out.cpp");
  for (std::string_view key : {"\"/index.html\"", "\"/assets/a.js\"", "\"/assets/nested/b.js\""}) {
    EXPECT_NE(out.find(key), std::string::npos) << key;
  }
  const std::size_t a = out.find(sha256_source("a()"));
  const std::size_t b = out.find(sha256_source("b()"));
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
}

}  // namespace
}  // namespace heathstall::shell
