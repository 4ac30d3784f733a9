#include "codecs/psn/tracker.hpp"

#include <charconv>
#include <cmath>

#include "codecs/psn/encoders.hpp"

namespace psn {

namespace {

void setXYZ(std::optional<XYZData>& field, float x, float y, float z) {
  if (!field) field.emplace();
  field->X = x;
  field->Y = y;
  field->Z = z;
}

void mergeXYZ(std::optional<XYZData>& field, const std::optional<chunks::DataTrackerXYZChunk>& chunk) {
  if (chunk) setXYZ(field, chunk->X, chunk->Y, chunk->Z);
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& part) {
  out.insert(out.end(), part.begin(), part.end());
}

// Shortest round-trip form, in exponent form below 1e-6 and from 1e21, as
// JSON encoders customarily write 32-bit floats.
void jsonFloat(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  float magnitude = std::fabs(value);
  bool exponent = magnitude != 0 && (magnitude < 1e-6f || magnitude >= 1e21f);
  auto res = std::to_chars(buf, buf + sizeof buf, value,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  std::size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);  // "1e-07" as "1e-7"
  }
  out += text;
}

void jsonXYZ(std::string& out, const std::optional<XYZData>& v) {
  if (!v) {
    out += "null";
    return;
  }
  out += "{\"X\":";
  jsonFloat(out, v->X);
  out += ",\"Y\":";
  jsonFloat(out, v->Y);
  out += ",\"Z\":";
  jsonFloat(out, v->Z);
  out += '}';
}

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8Length(const std::string& s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// HTML-safe: <, > and & are escaped too, as are U+2028 and U+2029.
void jsonString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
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
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  out += '"';
}

}  // namespace

void Tracker::UpdateInfo(const chunks::InfoTrackerChunk& chunk) {
  Id = chunk.Chunk.Header.Id;
  if (chunk.TrackerName) Name = chunk.TrackerName->TrackerName;
}

void Tracker::UpdateData(const chunks::DataTrackerChunk& chunk) {
  mergeXYZ(Pos, chunk.Pos);
  mergeXYZ(Speed, chunk.Speed);
  mergeXYZ(Ori, chunk.Ori);
  if (chunk.Status) Validity = chunk.Status->Validity;
  mergeXYZ(Accel, chunk.Accel);
  mergeXYZ(TrgtPos, chunk.TrgtPos);
  if (chunk.Timestamp) Timestamp = chunk.Timestamp->Timestamp;
}

std::vector<std::uint8_t> Tracker::GetDataChunk() const {
  std::vector<std::uint8_t> subchunks;
  subchunks.reserve(6 * 16 + 8);
  if (Pos) append(subchunks, encoders::EncodeDataTrackerPosChunk(Pos->X, Pos->Y, Pos->Z));
  if (Speed) append(subchunks, encoders::EncodeDataTrackerSpeedChunk(Speed->X, Speed->Y, Speed->Z));
  if (Ori) append(subchunks, encoders::EncodeDataTrackerOriChunk(Ori->X, Ori->Y, Ori->Z));
  if (Validity) append(subchunks, encoders::EncodeDataTrackerStatusChunk(*Validity));
  if (Accel) append(subchunks, encoders::EncodeDataTrackerAccelChunk(Accel->X, Accel->Y, Accel->Z));
  if (TrgtPos) append(subchunks, encoders::EncodeDataTrackerTrgtPosChunk(TrgtPos->X, TrgtPos->Y, TrgtPos->Z));
  if (Timestamp) append(subchunks, encoders::EncodeDataTrackerTimestampChunk(*Timestamp));
  return encoders::EncodeDataTrackerChunk(Id, subchunks);
}

std::vector<std::uint8_t> Tracker::GetInfoChunk() const {
  return encoders::EncodeInfoTrackerChunk(Id, encoders::EncodeInfoTrackerNameChunk(Name));
}

void Tracker::SetPos(float x, float y, float z) { setXYZ(Pos, x, y, z); }
void Tracker::SetSpeed(float x, float y, float z) { setXYZ(Speed, x, y, z); }
void Tracker::SetOri(float x, float y, float z) { setXYZ(Ori, x, y, z); }
void Tracker::SetAccel(float x, float y, float z) { setXYZ(Accel, x, y, z); }
void Tracker::SetTrgtPos(float x, float y, float z) { setXYZ(TrgtPos, x, y, z); }
void Tracker::SetStatus(float validity) { Validity = validity; }
void Tracker::SetTimestamp(std::uint64_t timestamp) { Timestamp = timestamp; }

std::shared_ptr<Tracker> TrackerFromInfo(const chunks::InfoTrackerChunk& chunk) {
  auto tracker = std::make_shared<Tracker>();
  tracker->UpdateInfo(chunk);
  return tracker;
}

std::shared_ptr<Tracker> TrackerFromData(const chunks::DataTrackerChunk& chunk) {
  auto tracker = std::make_shared<Tracker>();
  tracker->UpdateData(chunk);
  return tracker;
}

std::string ToJSON(const Tracker& t) {
  std::string out = "{\"Pos\":";
  jsonXYZ(out, t.Pos);
  out += ",\"Speed\":";
  jsonXYZ(out, t.Speed);
  out += ",\"Ori\":";
  jsonXYZ(out, t.Ori);
  out += ",\"Validity\":";
  if (t.Validity) {
    jsonFloat(out, *t.Validity);
  } else {
    out += "null";
  }
  out += ",\"Accel\":";
  jsonXYZ(out, t.Accel);
  out += ",\"TrgtPos\":";
  jsonXYZ(out, t.TrgtPos);
  out += ",\"Timestamp\":";
  out += t.Timestamp ? std::to_string(*t.Timestamp) : "null";
  out += ",\"Name\":";
  jsonString(out, t.Name);
  out += ",\"Id\":" + std::to_string(t.Id) + "}";
  return out;
}

}  // namespace psn
