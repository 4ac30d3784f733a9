// UTF-8 helpers shared by the codecs and the text layers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::utf8 {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes one rune at s[i]; sets size to the bytes consumed (1 for an
// invalid byte, which decodes as kRuneError).
char32_t Decode(std::string_view s, size_t i, size_t& size);
void Append(std::string& out, char32_t r);
size_t RuneCount(std::string_view s);
bool Valid(std::string_view s);
// Bytes of the valid UTF-8 sequence at s[i], or 0 when none starts there
// (overlong forms, surrogates and code points past U+10FFFF are invalid).
size_t ValidLength(std::string_view s, size_t i);

}  // namespace velmora::utf8
