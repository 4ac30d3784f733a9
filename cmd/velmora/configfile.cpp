#include "cmd/velmora/configfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <yaml-cpp/yaml.h>

#include "internal/schema/schema.hpp"
#include "lib/fmt/fmt.hpp"

namespace velmora::app {

namespace {

std::string Where(const YAML::Mark& m) {
  if (m.is_null()) return "yaml: ";
  return "yaml: line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ": ";
}

bool IsOneOf(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

// Resolves a plain scalar the way YAML 1.1 readers do.
Result<Value> PlainScalar(const std::string& s, const YAML::Mark& mark) {
  if (s.empty() || IsOneOf(s, {"~", "null", "Null", "NULL"})) return Value();
  if (IsOneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    return Value::OfBool(true);
  }
  if (IsOneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    return Value::OfBool(false);
  }
  if (IsOneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN",
                  ".NAN"})) {
    return Error::New(Where(mark) + "unsupported value: " + s + " (not representable in JSON)");
  }
  static const std::regex intRx("^[-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)$");
  static const std::regex floatRx("^[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?$");
  if (std::regex_match(s, intRx)) {
    std::string t;
    for (char c : s) {
      if (c != '_') t += c;
    }
    bool neg = t[0] == '-';
    if (t[0] == '-' || t[0] == '+') t.erase(0, 1);
    int base = 10;
    if (t.size() > 1 && t[0] == '0') {
      if (t[1] == 'x') {
        base = 16;
        t.erase(0, 2);
      } else if (t[1] == 'b') {
        base = 2;
        t.erase(0, 2);
      } else if (t[1] == 'o') {
        base = 8;
        t.erase(0, 2);
      } else {
        base = 8;
        t.erase(0, 1);
      }
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long mag = std::strtoull(t.c_str(), &end, base);
    if (errno == 0 && end && *end == '\0' && !t.empty()) {
      double d = static_cast<double>(mag);
      return Value::OfFloat64(neg ? -d : d);
    }
    // Too large for 64 bits: a float still holds it.
    return Value::OfFloat64(std::strtod(s.c_str(), nullptr));
  }
  if (std::regex_match(s, floatRx)) {
    std::string t;
    for (char c : s) {
      if (c != '_') t += c;
    }
    return Value::OfFloat64(std::strtod(t.c_str(), nullptr));
  }
  return Value::OfString(s);
}

Result<Value> Convert(const YAML::Node& n, int depth);

Result<std::string> KeyText(const YAML::Node& k, int depth) {
  if (k.IsScalar()) {
    if (k.Tag() == "!") return k.Scalar();
    auto v = PlainScalar(k.Scalar(), k.Mark());
    if (!v) return v.error();
    if (v->Is(Kind::String)) return v->AsString();
    return fmt::FormatValue(*v);
  }
  auto v = Convert(k, depth + 1);
  if (!v) return v.error();
  return fmt::FormatValue(*v);
}

Result<Value> Convert(const YAML::Node& n, int depth) {
  if (depth > 500) return Error::New(Where(n.Mark()) + "nesting too deep");
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value();
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str") return Value::OfString(n.Scalar());
      return PlainScalar(n.Scalar(), n.Mark());
    }
    case YAML::NodeType::Sequence: {
      List l;
      l.reserve(n.size());
      for (const auto& e : n) {
        auto v = Convert(e, depth + 1);
        if (!v) return v.error();
        l.push_back(std::move(v).value());
      }
      return Value::OfList(std::move(l));
    }
    case YAML::NodeType::Map: {
      Map m;
      for (const auto& kv : n) {
        auto key = KeyText(kv.first, depth);
        if (!key) return key.error();
        if (m.Contains(*key)) {
          return Error::New(Where(kv.first.Mark()) + "key " + fmt::Quote(*key) + " already set in map");
        }
        auto v = Convert(kv.second, depth + 1);
        if (!v) return v.error();
        m.Set(std::move(key).value(), std::move(v).value());
      }
      return Value::OfMap(std::move(m));
    }
  }
  return Value();
}

bool PlainSafe(const std::string& s) {
  if (s.empty()) return false;
  static const std::regex safe("^[A-Za-z0-9_/.][A-Za-z0-9_./@+-]*( [A-Za-z0-9_./@+-]+)*$");
  if (!std::regex_match(s, safe)) return false;
  auto v = PlainScalar(s, YAML::Mark::null_mark());
  return v.ok() && v->Is(Kind::String);
}

void AppendScalarText(std::string& out, const std::string& s) {
  if (PlainSafe(s)) {
    out += s;
    return;
  }
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendScalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Nil:
      out += "null";
      return;
    case Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::Float64:
    case Kind::Float32: {
      double d = v.Is(Kind::Float32) ? v.AsFloat32() : v.AsFloat64();
      if (d == std::floor(d) && std::fabs(d) < 1e18) {
        out += std::to_string(static_cast<int64_t>(d));
      } else {
        fmt::AppendShortestFloat(out, d, 64, 21);
      }
      return;
    }
    case Kind::String:
      AppendScalarText(out, v.AsString());
      return;
    default:
      if (v.IsInteger()) {
        out += fmt::FormatValue(v);
      } else {
        AppendScalarText(out, fmt::FormatValue(v));
      }
  }
}

bool IsNonEmptyCollection(const Value& v) {
  return (v.Is(Kind::Map) && !v.AsMap().empty()) || (v.IsListLike() && !v.Is(Kind::Bytes) && v.ListSize() > 0);
}

void Emit(std::string& out, const Value& v, int indent);

void EmitMapBody(std::string& out, const Map& m, int indent, bool firstInline) {
  bool first = true;
  for (const auto& [k, e] : m) {
    if (!(first && firstInline)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    AppendScalarText(out, k);
    out += ':';
    if (IsNonEmptyCollection(e)) {
      out += '\n';
      Emit(out, e, e.Is(Kind::Map) ? indent + 2 : indent);
    } else {
      out += ' ';
      Emit(out, e, indent + 2);
    }
  }
}

void Emit(std::string& out, const Value& v, int indent) {
  if (v.Is(Kind::Map)) {
    if (v.AsMap().empty()) {
      out += "{}\n";
      return;
    }
    EmitMapBody(out, v.AsMap(), indent, false);
    return;
  }
  if (v.IsListLike() && !v.Is(Kind::Bytes)) {
    size_t n = v.ListSize();
    if (n == 0) {
      out += "[]\n";
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      Value e = v.ListAt(i);
      out.append(static_cast<size_t>(indent), ' ');
      out += "- ";
      if (e.Is(Kind::Map) && !e.AsMap().empty()) {
        EmitMapBody(out, e.AsMap(), indent + 2, true);
      } else if (IsNonEmptyCollection(e)) {
        out += '\n';
        Emit(out, e, indent + 2);
      } else {
        Emit(out, e, indent + 2);
      }
    }
    return;
  }
  AppendScalar(out, v);
  out += '\n';
}

}  // namespace

Result<Value> ParseYaml(const std::string& text) {
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(text);
    if (docs.empty()) return Value::OfMap({});
    const YAML::Node& root = docs[0];
    if (root.IsNull()) return Value::OfMap({});
    return Convert(root, 0);
  } catch (const YAML::Exception& e) {
    return Error::New(Where(e.mark) + e.msg);
  } catch (const std::exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

std::string EmitYaml(const Value& v) {
  std::string out;
  Emit(out, v, 0);
  return out;
}

Result<config::Config> readConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    return Error::New("open " + path + ": " + std::strerror(e ? e : ENOENT));
  }
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  if (size < 0) return Error::New("read " + path + ": " + std::strerror(errno));
  if (static_cast<size_t>(size) > kMaxConfigFileBytes) {
    return Error::New("read " + path + ": file too large (" + std::to_string(static_cast<long long>(size)) +
                      " bytes, limit " + std::to_string(kMaxConfigFileBytes) + ")");
  }
  in.seekg(0);
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), size)) return Error::New("read " + path + ": " + std::strerror(errno));
  if (text.find('\0') != std::string::npos) {
    return Error::New("yaml: " + path + " is not a text file (it holds NUL bytes)");
  }
  auto generic = ParseYaml(text);
  if (!generic) return generic.error();
  Value root = std::move(generic).value();
  if (!root.Is(Kind::Map)) {
    return Error::New("yaml: the top level of the configuration must be a mapping, not " +
                      std::string(root.IsNil() ? "null" : root.Is(Kind::List) ? "a list" : "a single value"));
  }
  if (Error err = schema::ApplyDefaults(root)) return err;
  if (Error err = schema::ValidateConfig(root)) return err;
  return config::FromValue(root);
}

Error writeConfig(const std::string& path, const config::Config& cfg) {
  std::string text = EmitYaml(config::ToValue(cfg));
  // A temporary file beside the target, renamed over it, so a crash never
  // leaves half a file.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  mode_t mode = 0600;
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  ::fchmod(fd, mode);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error::New("write " + path + ": " + std::strerror(e));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::New("write " + path + ": " + std::strerror(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::New("rename " + path + ": " + std::strerror(e));
  }
  return Error();
}

}  // namespace velmora::app
