// Checks of the built front end before it is embedded. The program serves the
// site under a policy that runs no inline script or style element, runs no
// code made from text (eval, the Function constructor) and loads nothing but
// its own files; a site that needs any of these would break at run time, so
// the build fails instead.
//
// Each check reads one file of the site and reports the first thing it finds,
// with its line. The checks read the files' grammar (comments, strings,
// template literals and regular expressions of scripts; comments and strings
// of style sheets; tags and attributes of pages), so that a word inside a
// string or comment (a library's error text naming "eval", a documentation
// link, an XML namespace) is not taken for code, while the code itself is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace heathstall::embed {

struct Finding {
  std::size_t line = 0;  // 1-based
  std::string what;      // "a call of eval", "a data: URL in url()", ...
};

// An HTML page: an inline <script> with content, a <style> element, a style
// or on* attribute, or a URL attribute (src, href, srcset, action, ...) that
// is a data:, javascript: or remote (scheme or "//") URL.
std::optional<Finding> check_page(std::string_view html);

// A style sheet: url() or @import of a data: or remote URL.
std::optional<Finding> check_style_sheet(std::string_view css);

// A script: a call of eval or of the Function constructor (also as a property
// of window, self, global or globalThis), a string that is a whole data: URL
// of a file (data:<type>/<subtype>;... or ,...), or a module, worker or
// script import of a data: or remote URL.
std::optional<Finding> check_script(std::string_view js);

// The check for a file of the site by its name (".html", ".css", ".js" and
// ".mjs"); other files are not checked.
std::optional<Finding> check_site_file(std::string_view key, std::string_view bytes);

}  // namespace heathstall::embed
