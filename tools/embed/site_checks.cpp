/*
 * Scans one file of the built site and returns the first forbidden construct it finds, with its
 * 1-based line, or nothing. check_site_file picks a checker by the file's suffix. check_page walks
 * tags and attributes of a lowercased copy of the page. check_style_sheet skips comments and
 * strings and looks at @import and url(). check_script runs a ScriptScanner that tokenises just
 * enough JavaScript to tell code apart from strings, comments, templates and regular expressions.
 * All three checkers share foreign_url to classify URLs and line_of to turn a byte offset into a
 * line, and each stops at its first finding.
 */
#include "site_checks.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace heathstall::embed {
namespace {

// Only ASCII A–Z change; every other byte, including UTF-8 bytes, passes through, so a lowered
// copy has the same length and offsets as its input.
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_char(c);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::size_t line_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 +
         static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// What a URL would load from elsewhere: "a data: URL", "a remote URL", or nothing.
std::optional<std::string> foreign_url(std::string_view url, bool script_urls_too) {
  const std::string u = lower(trim(url));
  if (u.starts_with("data:")) return std::string("a data: URL");
  if (u.starts_with("//")) return std::string("a remote URL");
  for (std::string_view scheme : {"http:", "https:", "ws:", "wss:", "ftp:"}) {
    if (u.starts_with(scheme)) return std::string("a remote URL");
  }
  // Page attributes pass true; style sheets and script imports pass false, so javascript: is
  // reported only in pages.
  if (script_urls_too && u.starts_with("javascript:")) return std::string("a javascript: URL");
  return std::nullopt;
}

// "data:<type>/<subtype>" followed by ";" or ",": a whole data URL of a file,
// not the bare scheme a library compares URLs with.
bool is_data_url_of_a_file(std::string_view s) {
  // "data:image/png;base64,..." reads type "image", then '/', then subtype "png", then ';', and is
  // true; "data:", "data:text" and "data:text/plain" with nothing after are false.
  const std::string u = lower(s);
  if (!u.starts_with("data:")) return false;
  std::size_t i = 5;
  // Advances the shared cursor i over characters accepted by ok and tells whether at least one was
  // consumed.
  auto token = [&](auto ok) {
    const std::size_t start = i;
    while (i < u.size() && ok(u[i])) ++i;
    return i > start;
  };
  auto type_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '+';
  };
  if (!token(type_char)) return false;
  if (i >= u.size() || u[i] != '/') return false;
  ++i;
  if (!token(type_char)) return false;
  return i < u.size() && (u[i] == ';' || u[i] == ',');
}

// ---------------------------------------------------------------------------
// Pages

bool is_name_char(char c) { return !is_space(c) && c != '>' && c != '/' && c != '=' && c != '"' && c != '\''; }

constexpr std::array<std::string_view, 11> kUrlAttributes = {"src",        "href", "action",   "formaction",
                                                             "poster",     "data", "manifest", "background",
                                                             "xlink:href", "ping", "codebase"};

// tag and attr arrive lowercased; value keeps its original case, since foreign_url lowers on its
// own. A bare "on" is not an event handler, because the name must be longer than two characters.
std::optional<std::string> check_attribute(std::string_view tag, std::string_view attr, std::string_view value) {
  if (attr == "style") return "a style attribute on <" + std::string(tag) + ">";
  if (attr.size() > 2 && attr.starts_with("on")) {
    return "an event-handler attribute " + std::string(attr) + " on <" + std::string(tag) + ">";
  }
  const bool url_attr = std::find(kUrlAttributes.begin(), kUrlAttributes.end(), attr) != kUrlAttributes.end();
  if (url_attr) {
    if (auto foreign = foreign_url(value, true)) {
      return *foreign + " in " + std::string(attr) + " of <" + std::string(tag) + ">";
    }
  }
  // Each comma-separated candidate is cut at its first space to drop the descriptor; in "a.png 1x,
  // //cdn/b.png 2x" the second candidate is remote. A data: URL's own comma splits it, but its
  // first piece still starts with "data:".
  if (attr == "srcset" || attr == "imagesrcset") {
    std::size_t start = 0;
    // Using <= visits a trailing empty candidate after a final comma; an empty value yields one
    // empty candidate and no finding.
    while (start <= value.size()) {
      std::size_t end = value.find(',', start);
      if (end == std::string_view::npos) end = value.size();
      std::string_view candidate = trim(value.substr(start, end - start));
      candidate = candidate.substr(0, std::min(candidate.find(' '), candidate.size()));
      if (auto foreign = foreign_url(candidate, true)) {
        return *foreign + " in " + std::string(attr) + " of <" + std::string(tag) + ">";
      }
      start = end + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Finding> check_page(std::string_view html) {
  // Tags are matched on the lowercased copy; because lower keeps offsets, the same offsets slice
  // html so that values keep their case.
  const std::string lc = lower(html);
  auto found = [&](std::size_t at, std::string what) { return Finding{line_of(html, at), std::move(what)}; };
  std::size_t i = 0;
  while ((i = lc.find('<', i)) != std::string::npos) {
    if (lc.compare(i, 4, "<!--") == 0) {
      const std::size_t end = lc.find("-->", i + 4);
      // An unclosed comment makes the rest of the page count as comment, so nothing more is
      // reported.
      if (end == std::string::npos) return std::nullopt;
      i = end + 3;
      continue;
    }
    const std::size_t tag_at = i;
    std::size_t j = i + 1;
    // Closing tags, "<!" declarations and "<?" instructions are not inspected; the scan resumes
    // after the '<'.
    if (j < lc.size() && (lc[j] == '/' || lc[j] == '!' || lc[j] == '?')) {
      i = j;
      continue;
    }
    std::size_t name_end = j;
    while (name_end < lc.size() && is_name_char(lc[name_end])) ++name_end;
    const std::string tag = lc.substr(j, name_end - j);
    // A '<' not followed by a name character, as in "a < b", is text.
    if (tag.empty()) {
      i = j;
      continue;
    }
    // Attributes up to the end of the tag.
    std::size_t k = name_end;
    // Quoted values are consumed whole below, so a '>' inside quotes does not end the tag.
    while (k < lc.size() && lc[k] != '>') {
      if (is_space(lc[k]) || lc[k] == '/') {
        ++k;
        continue;
      }
      const std::size_t a = k;
      while (k < lc.size() && is_name_char(lc[k])) ++k;
      const std::string attr = lc.substr(a, k - a);
      // A character that is neither space, '/' nor a name character (a stray '=' or quote) is
      // stepped over one at a time.
      if (attr.empty()) {
        ++k;
        continue;
      }
      std::string_view value;
      while (k < lc.size() && is_space(lc[k])) ++k;
      // A valueless attribute such as "onclick" still goes to check_attribute with an empty value,
      // so style and on* are caught by name alone.
      if (k < lc.size() && lc[k] == '=') {
        ++k;
        while (k < lc.size() && is_space(lc[k])) ++k;
        if (k < lc.size() && (lc[k] == '"' || lc[k] == '\'')) {
          const char q = lc[k];
          const std::size_t close = lc.find(q, k + 1);
          const std::size_t end = close == std::string::npos ? lc.size() : close;
          value = html.substr(k + 1, end - k - 1);
          k = close == std::string::npos ? lc.size() : close + 1;
        } else {
          const std::size_t start = k;
          while (k < lc.size() && !is_space(lc[k]) && lc[k] != '>') ++k;
          value = html.substr(start, k - start);
        }
      }
      // The finding's line is that of the attribute's name.
      if (auto what = check_attribute(tag, attr, value)) return found(a, *what);
    }
    if (k >= lc.size()) return std::nullopt;
    const std::size_t content_start = k + 1;
    // A <style> element is reported even when it is empty, while a <script> is reported only if it
    // holds non-whitespace content; a foreign src on the script was already caught among its
    // attributes.
    if (tag == "style") return found(tag_at, "a <style> element");
    if (tag == "script") {
      // The script's body is skipped up to "</script", so markup-like text inside it is not read
      // as tags; the closing tag itself is then skipped as a '/' tag.
      const std::size_t close = lc.find("</script", content_start);
      const std::size_t content_end = close == std::string::npos ? lc.size() : close;
      const bool has_content =
          std::any_of(lc.begin() + static_cast<std::ptrdiff_t>(content_start),
                      lc.begin() + static_cast<std::ptrdiff_t>(content_end), [](char c) { return !is_space(c); });
      if (has_content) return found(tag_at, "an inline <script> element");
      i = content_end;
      continue;
    }
    i = content_start;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Style sheets

std::optional<Finding> check_style_sheet(std::string_view css) {
  auto found = [&](std::size_t at, std::string what) { return Finding{line_of(css, at), std::move(what)}; };
  // Reads a quoted string at i (css[i] is the quote); returns its text and moves i past it.
  auto read_string = [&](std::size_t& i) {
    // Stops at a newline or at the matching quote; a backslash takes the next character literally,
    // so "a\"b" reads as a"b. The closing quote is consumed only if it is present.
    const char q = css[i++];
    std::string out;
    while (i < css.size() && css[i] != q && css[i] != '\n') {
      if (css[i] == '\\' && i + 1 < css.size()) ++i;
      out += css[i++];
    }
    if (i < css.size() && css[i] == q) ++i;
    return out;
  };
  // Bytes at or above 0x80 count as identifier characters, so non-ASCII names are consumed whole.
  auto ident_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  std::size_t i = 0;
  while (i < css.size()) {
    const char c = css[i];
    if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      const std::size_t end = css.find("*/", i + 2);
      i = end == std::string_view::npos ? css.size() : end + 2;
      continue;
    }
    // Strings elsewhere, such as content text containing "url(", are skipped unread.
    if (c == '"' || c == '\'') {
      read_string(i);
      continue;
    }
    // Only the quoted form is checked here; for "@import url(...)" the loop continues at "url",
    // which the identifier branch then handles.
    if (c == '@' && lower(css.substr(i, 7)) == "@import") {
      const std::size_t at = i;
      i += 7;
      while (i < css.size() && is_space(css[i])) ++i;
      if (i < css.size() && (css[i] == '"' || css[i] == '\'')) {
        const std::string url = read_string(i);
        if (auto foreign = foreign_url(url, false)) return found(at, *foreign + " in @import");
      }
      continue;
    }
    // Identifiers are read whole, so "myurl(" is not taken for url(, and "URL(" still is because
    // the comparison is lowered.
    if (ident_char(c)) {
      const std::size_t start = i;
      while (i < css.size() && ident_char(css[i])) ++i;
      if (lower(css.substr(start, i - start)) != "url" || i >= css.size() || css[i] != '(') continue;
      ++i;
      while (i < css.size() && is_space(css[i])) ++i;
      std::string url;
      if (i < css.size() && (css[i] == '"' || css[i] == '\'')) {
        url = read_string(i);
      } else {
        while (i < css.size() && css[i] != ')') url += css[i++];
      }
      // The line reported is that of the url word; foreign_url trims an unquoted value.
      if (auto foreign = foreign_url(url, false)) return found(start, *foreign + " in url()");
      continue;
    }
    ++i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Scripts

namespace {

enum class Kind { None, Word, Number, String, Regex, Template, Punct };

struct Token {
  Kind kind = Kind::None;
  std::string text;  // the word, the string's value, or the punctuator
  std::size_t at = 0;
};

bool word_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c == '\\' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool word_char(char c) { return word_start(c) || (c >= '0' && c <= '9'); }

// After these words an expression starts, so a "/" opens a regular expression.
bool keyword_before_expression(std::string_view w) {
  static constexpr std::array<std::string_view, 15> kWords = {"return", "typeof", "instanceof", "in",    "of",
                                                              "new",    "delete", "void",       "throw", "case",
                                                              "do",     "else",   "yield",      "await", "extends"};
  return std::find(kWords.begin(), kWords.end(), w) != kWords.end();
}

// Guesses from the previous token whether '/' starts a regular expression: with nothing before, or
// after "=" or "(", it does; after ")", "]", a name, a number, a string or a template it is
// division, as in "a / b".
bool regex_may_start(const Token& prev) {
  switch (prev.kind) {
    case Kind::None: return true;
    case Kind::Punct: return prev.text != ")" && prev.text != "]";
    case Kind::Word: return keyword_before_expression(prev.text);
    default: return false;
  }
}

// A single forward pass with two tokens of lookback (prev_ and before_prev_); each step consumes
// input and may end the scan with a finding.
class ScriptScanner {
 public:
  explicit ScriptScanner(std::string_view js) : js_(js) {}

  std::optional<Finding> run() {
    while (i_ < js_.size()) {
      if (auto finding = step()) return finding;
    }
    return std::nullopt;
  }

 private:
  std::optional<Finding> step() {
    const char c = js_[i_];
    if (is_space(c)) {
      ++i_;
      return std::nullopt;
    }
    // A line comment stops at the newline, which the next step skips as whitespace.
    if (c == '/' && peek(1) == '/') {
      const std::size_t end = js_.find('\n', i_);
      i_ = end == std::string_view::npos ? js_.size() : end;
      return std::nullopt;
    }
    if (c == '/' && peek(1) == '*') {
      const std::size_t end = js_.find("*/", i_ + 2);
      i_ = end == std::string_view::npos ? js_.size() : end + 2;
      return std::nullopt;
    }
    if (c == '"' || c == '\'') return string_literal();
    if (c == '`') {
      ++i_;
      return template_text();
    }
    if (c == '/' && regex_may_start(prev_)) {
      regex_literal();
      return std::nullopt;
    }
    if (word_start(c)) return word();
    if (c >= '0' && c <= '9') {
      const std::size_t start = i_;
      while (i_ < js_.size() && (word_char(js_[i_]) || js_[i_] == '.')) ++i_;
      push({Kind::Number, std::string(js_.substr(start, i_ - start)), start});
      return std::nullopt;
    }
    if (c == '.' && peek(1) >= '0' && peek(1) <= '9') {
      const std::size_t start = i_++;
      while (i_ < js_.size() && word_char(js_[i_])) ++i_;
      push({Kind::Number, std::string(js_.substr(start, i_ - start)), start});
      return std::nullopt;
    }
    // In `a${ {x:1} }b` the '{' raises the depth to 1 and the first '}' lowers it to 0; the second
    // '}' finds 0, pops, and resumes template text at "b".
    if (c == '{' && !templates_.empty()) ++templates_.back();
    if (c == '}' && !templates_.empty()) {
      if (templates_.back() == 0) {
        // The end of a template's ${...}: back in the template's text.
        templates_.pop_back();
        ++i_;
        return template_text();
      }
      --templates_.back();
    }
    // "?." is one punctuator (optional chaining), as is "...".
    if (c == '?' && peek(1) == '.' && !(peek(2) >= '0' && peek(2) <= '9')) {
      push({Kind::Punct, ".", i_});
      i_ += 2;
      return std::nullopt;
    }
    push({Kind::Punct, std::string(1, c), i_});
    ++i_;
    return std::nullopt;
  }

  // Reading past the end gives '\0', which no test matches.
  char peek(std::size_t ahead) const { return i_ + ahead < js_.size() ? js_[i_ + ahead] : '\0'; }

  char next_significant() const {
    std::size_t k = i_;
    while (k < js_.size()) {
      if (is_space(js_[k])) {
        ++k;
      } else if (js_[k] == '/' && k + 1 < js_.size() && js_[k + 1] == '*') {
        const std::size_t end = js_.find("*/", k + 2);
        k = end == std::string_view::npos ? js_.size() : end + 2;
      } else {
        return js_[k];
      }
    }
    return '\0';
  }

  void push(Token t) {
    before_prev_ = std::move(prev_);
    prev_ = std::move(t);
  }

  Finding found(std::size_t at, std::string what) const { return Finding{line_of(js_, at), std::move(what)}; }

  std::optional<Finding> word() {
    const std::size_t start = i_;
    while (i_ < js_.size() && word_char(js_[i_])) {
      i_ += js_[i_] == '\\' ? 2 : 1;
    }
    const std::string w(js_.substr(start, std::min(i_, js_.size()) - start));
    // "window.eval(x)" is reported (prev ".", before "window"), "obj.eval(x)" and "function eval("
    // are not, and "eval" not followed by '(' is only a word.
    if ((w == "eval" || w == "Function") && next_significant() == '(') {
      // A property of another object is not the global function, unless the
      // object is the global one.
      const bool member = prev_.kind == Kind::Punct && prev_.text == ".";
      const bool global_member = member && before_prev_.kind == Kind::Word &&
                                 (before_prev_.text == "window" || before_prev_.text == "self" ||
                                  before_prev_.text == "globalThis" || before_prev_.text == "global");
      const bool declared = prev_.kind == Kind::Word && (prev_.text == "function" || prev_.text == "class");
      if ((!member || global_member) && !declared) {
        return found(start, w == "eval" ? "a call of eval" : "a call of the Function constructor");
      }
    }
    push({Kind::Word, w, start});
    return std::nullopt;
  }

  // A backslash keeps only the next character; the string ends unclosed at a newline or at the
  // end.
  std::optional<Finding> string_literal() {
    const std::size_t start = i_;
    const char q = js_[i_++];
    std::string value;
    while (i_ < js_.size() && js_[i_] != q && js_[i_] != '\n') {
      if (js_[i_] == '\\' && i_ + 1 < js_.size()) {
        value += js_[i_ + 1];
        i_ += 2;
        continue;
      }
      value += js_[i_++];
    }
    if (i_ < js_.size() && js_[i_] == q) ++i_;
    if (auto finding = check_string(start, value)) return finding;
    push({Kind::String, value, start});
    return std::nullopt;
  }

  // A string's meaning from what comes before it: an import's specifier, a worker's script.
  std::optional<Finding> check_string(std::size_t at, const std::string& value) {
    if (is_data_url_of_a_file(value)) return found(at, "a data: URL in a string");
    const bool specifier = (prev_.kind == Kind::Word && (prev_.text == "from" || prev_.text == "import")) ||
                           (prev_.kind == Kind::Punct && prev_.text == "(" && before_prev_.kind == Kind::Word &&
                            (before_prev_.text == "import" || before_prev_.text == "importScripts" ||
                             before_prev_.text == "Worker" || before_prev_.text == "SharedWorker"));
    if (specifier) {
      if (auto foreign = foreign_url(value, false)) return found(at, *foreign + " imported as code");
    }
    return std::nullopt;
  }

  // Template text from i_ up to its end or to "${".
  std::optional<Finding> template_text() {
    const std::size_t start = i_;
    std::string value;
    while (i_ < js_.size()) {
      const char c = js_[i_];
      if (c == '\\' && i_ + 1 < js_.size()) {
        value += js_[i_ + 1];
        i_ += 2;
        continue;
      }
      if (c == '`') {
        ++i_;
        if (is_data_url_of_a_file(value)) return found(start, "a data: URL in a string");
        push({Kind::Template, value, start});
        return std::nullopt;
      }
      if (c == '$' && peek(1) == '{') {
        i_ += 2;
        if (is_data_url_of_a_file(value)) return found(start, "a data: URL in a string");
        templates_.push_back(0);
        push({Kind::Punct, "${", start});
        return std::nullopt;
      }
      value += c;
      ++i_;
    }
    return std::nullopt;
  }

  // A '/' inside [...] does not end the pattern; the pattern also ends at a newline, and trailing
  // word characters are taken as flags.
  void regex_literal() {
    const std::size_t start = i_++;
    bool in_class = false;
    while (i_ < js_.size() && js_[i_] != '\n') {
      const char c = js_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '[') in_class = true;
      if (c == ']') in_class = false;
      ++i_;
      if (c == '/' && !in_class) break;
    }
    while (i_ < js_.size() && word_char(js_[i_])) ++i_;  // flags
    push({Kind::Regex, std::string(js_.substr(start, i_ - start)), start});
  }

  std::string_view js_;
  std::size_t i_ = 0;
  // The last token pushed; it starts with kind None, which lets a regex begin the file.
  Token prev_;
  Token before_prev_;
  // For each open ${...} of a template, the depth of braces inside it.
  std::vector<int> templates_;
};

}  // namespace

// Each call builds a fresh scanner, so no state carries over between files.
std::optional<Finding> check_script(std::string_view js) { return ScriptScanner(js).run(); }

// Suffixes are matched case-sensitively, so a file named "X.HTML" is not checked.
std::optional<Finding> check_site_file(std::string_view key, std::string_view bytes) {
  if (key.ends_with(".html") || key.ends_with(".htm")) return check_page(bytes);
  if (key.ends_with(".css")) return check_style_sheet(bytes);
  if (key.ends_with(".js") || key.ends_with(".mjs")) return check_script(bytes);
  return std::nullopt;
}

}  // namespace heathstall::embed
