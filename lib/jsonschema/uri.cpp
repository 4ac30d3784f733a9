/*
 * Resolves URI references and takes JSON pointers apart with plain string scans. Resolution parses
 * the reference, and the base where it is needed, into views, picks each component from one or the
 * other, normalizes the path and joins the pieces into a new string. The views point into the
 * caller's strings, which must stay alive meanwhile. A malformed URI is not reported as such;
 * splitting a pointer is the one operation here that can fail.
 */
#include "lib/jsonschema/uri.hpp"

namespace velmora::jsonschema {
namespace {

// An absent component differs from an empty one: "x?" has an empty query and "x" has none, and
// Compose writes the delimiter back for the first alone.
struct Parts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// The regular expression of RFC 3986 appendix B, by hand.
Parts Parse(std::string_view s) {
  Parts p;
  size_t schemeEnd = s.find_first_of(":/?#");
  // A colon ends a scheme only when it comes before any '/', '?' or '#', so "a/b:c" is all path,
  // and so is ":x", whose scheme would be empty.
  if (schemeEnd != std::string_view::npos && schemeEnd > 0 && s[schemeEnd] == ':') {
    p.scheme = s.substr(0, schemeEnd);
    s.remove_prefix(schemeEnd + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t end = s.find_first_of("/?#");
    p.authority = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  size_t pathEnd = s.find_first_of("?#");
  p.path = s.substr(0, pathEnd);
  s = pathEnd == std::string_view::npos ? std::string_view() : s.substr(pathEnd);
  if (s.starts_with("?")) {
    size_t end = s.find('#');
    // For "?a=1#f" the '#' is at 4, so three characters are taken from position 1: "a=1".
    p.query = s.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  if (s.starts_with("#")) p.fragment = s.substr(1);
  return p;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  // Consumes in from the front while out grows: "/a/b/../c" first builds "/a/b", then "/../" cuts
  // out back to "/a" and leaves "/c", giving "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment together with its slash. With nothing left to drop, erase(0) on the
      // empty string does nothing, so surplus ".." segments vanish.
      size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts after a leading '/', so the slash moves along with the segment it opens
      // and each round makes progress.
      size_t next = in.find('/', in.starts_with("/") ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

// Replaces what follows the last slash of the base path: "/a/b" with "c" gives "/a/c". A base with
// an authority but no path gives "/c", since a path after an authority has to start with a slash.
std::string Merge(const Parts& base, std::string_view refPath) {
  if (base.authority && base.path.empty()) return "/" + std::string(refPath);
  size_t slash = base.path.rfind('/');
  if (slash == std::string_view::npos) return std::string(refPath);
  return std::string(base.path.substr(0, slash + 1)) + std::string(refPath);
}

std::string Compose(std::optional<std::string_view> scheme, std::optional<std::string_view> authority,
                    std::string_view path, std::optional<std::string_view> query,
                    std::optional<std::string_view> fragment) {
  std::string out;
  if (scheme) out.append(*scheme).push_back(':');
  if (authority) out.append("//").append(*authority);
  out.append(path);
  if (query) out.append("?").append(*query);
  if (fragment) out.append("#").append(*fragment);
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ResolveURI(std::string_view base, std::string_view ref) {
  Parts r = Parse(ref);
  if (r.scheme) return Compose(r.scheme, r.authority, RemoveDotSegments(r.path), r.query, r.fragment);
  Parts b = Parse(base);
  if (r.authority) return Compose(b.scheme, r.authority, RemoveDotSegments(r.path), r.query, r.fragment);
  // A reference such as "#x" or "?q" keeps the base path untouched. The base query survives only
  // if the reference has none, and the base fragment is dropped in every case.
  if (r.path.empty()) return Compose(b.scheme, b.authority, b.path, r.query ? r.query : b.query, r.fragment);
  std::string path = r.path.starts_with("/") ? RemoveDotSegments(r.path) : RemoveDotSegments(Merge(b, r.path));
  return Compose(b.scheme, b.authority, path, r.query, r.fragment);
}

// Both halves are views into uri and live no longer than its characters.
SplitURI SplitFragment(std::string_view uri) {
  size_t hash = uri.find('#');
  if (hash == std::string_view::npos) return {uri, {}, false};
  return {uri.substr(0, hash), uri.substr(hash + 1), true};
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a trailing "%4" is copied literally, as is "%zz".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexDigit(s[i + 1]);
      int lo = HexDigit(s[i + 2]);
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

std::string EscapePointerToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out.append("~0");
    } else if (c == '/') {
      out.append("~1");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> SplitPointer(std::string_view pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  if (pointer[0] != '/') return std::nullopt;
  pointer.remove_prefix(1);
  // Runs once more after the last slash, so "/" yields one empty token and "/a/" yields "a" and
  // "".
  while (true) {
    size_t slash = pointer.find('/');
    std::string_view raw = pointer.substr(0, slash);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token.push_back(raw[i]);
        continue;
      }
      // Escapes are decoded in a single pass, so "~01" becomes "~1" and not "/". A '~' at the end
      // of a token, or before anything but 0 or 1, rejects the whole pointer.
      if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return std::nullopt;
      token.push_back(raw[i + 1] == '0' ? '~' : '/');
      ++i;
    }
    tokens.push_back(std::move(token));
    if (slash == std::string_view::npos) break;
    pointer.remove_prefix(slash + 1);
  }
  return tokens;
}

}  // namespace velmora::jsonschema
