// UTF-8 checks and conversions used wherever outside bytes become text.

#ifndef PLENDA_BASE_UTF8_H_
#define PLENDA_BASE_UTF8_H_

#include <string>
#include <string_view>

namespace plenda {

bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes`, replacing each maximal invalid subsequence by U+FFFD
// (the substitution that the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

// UTF-8 to UTF-16 and back; `utf16_to_utf8` returns false for an unpaired
// surrogate.
std::u16string utf8_to_utf16(std::string_view text);
bool utf16_to_utf8(std::u16string_view text, std::string& out);

// Byte strings that may not be UTF-8 (Linux file names) through UTF-16 and
// back unchanged: each byte of an invalid sequence becomes the lone
// surrogate U+DC80 + byte, and turns back into that byte. Other unpaired
// surrogates come back as U+FFFD.
std::u16string bytes_to_utf16_escaped(std::string_view bytes);
std::string utf16_escaped_to_bytes(std::u16string_view text);

}  // namespace plenda

#endif  // PLENDA_BASE_UTF8_H_
