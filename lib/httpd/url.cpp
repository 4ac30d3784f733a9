/*
 * Turns the raw text of a request into pieces: a target becomes a path and a query string, a query
 * string becomes key and value pairs, and header names get one spelling. Separators are looked for
 * before escapes are decoded, so an escaped "/", "?" or "&" stays data. Malformed escapes are kept
 * as text instead of being reported.
 */
#include "lib/httpd/url.hpp"

namespace velmora::httpd {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False on a malformed escape.
bool Unescape(std::string_view in, bool plusIsBlank, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && plusIsBlank) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // Both digits must lie inside the input, so "%4" at the end fails. "%2F" gives 2 * 16 + 15 =
      // 47, a slash.
      int hi = i + 2 < in.size() ? HexDigit(in[i + 1]) : -1;
      int lo = hi >= 0 ? HexDigit(in[i + 2]) : -1;
      if (lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return true;
}

// One bad escape keeps the whole piece as sent: "%41%zz" does not become "A%zz".
std::string UnescapeOrKeep(std::string_view in, bool plusIsBlank) {
  std::string out;
  if (!Unescape(in, plusIsBlank, out)) return std::string(in);
  return out;
}

}  // namespace

Target SplitTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto authority = target.find("//") + 2;
    auto slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  target = target.substr(0, target.find('#'));
  Target t;
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
  t.path = path.empty() ? "/" : UnescapeOrKeep(path, false);
  return t;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view part = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    // Only the first "=" splits: "a=b=c" gives ("a","b=c"), and a bare "a" gives ("a","").
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(UnescapeOrKeep(key, true), UnescapeOrKeep(value, true));
  }
  return out;
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only a dash starts a new word: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

}  // namespace velmora::httpd
