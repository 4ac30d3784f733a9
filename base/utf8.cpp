/*
 * Converts between UTF-8 text and code points. Decode does all the checking, and the counting and
 * validating loops advance by the size it reports, which is at least 1, so they always end. Bad
 * input comes back as kRuneError with size 1.
 */
#include "base/utf8.hpp"

namespace velmora::utf8 {

char32_t Decode(std::string_view s, size_t i, size_t& size) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size = 1;
  if (b0 < 0x80) return b0;
  size_t n = s.size() - i;
  // The length test comes first, so a sequence cut off at the end of s is never read past it.
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
  // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the error.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kRuneError;
    size = 2;
    return ((b0 & 0x1F) << 6) | byte(1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kRuneError;
    char32_t r = ((b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    // size is still 1 here, so E0 80 80, which computes to 0, is reported as three separate
    // errors.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
    size = 3;
    return r;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kRuneError;
    char32_t r = ((b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (r < 0x10000 || r > 0x10FFFF) return kRuneError;
    size = 4;
    return r;
  }
  return kRuneError;
}

void Append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, sz = 0; i < s.size(); i += sz) {
    Decode(s, i, sz);
    ++n;
  }
  return n;
}

bool Valid(std::string_view s) {
  for (size_t i = 0, sz = 0; i < s.size(); i += sz) {
    // A genuine U+FFFD in the text decodes to the same rune but with size 3, so the size tells the
    // two apart.
    if (Decode(s, i, sz) == kRuneError && sz == 1) return false;
  }
  return true;
}

size_t ValidLength(std::string_view s, size_t i) {
  size_t size = 0;
  if (Decode(s, i, size) == kRuneError && size == 1) return 0;
  return size;
}

}  // namespace velmora::utf8
