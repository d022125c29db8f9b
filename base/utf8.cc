/*
 * Decodes UTF-8 one sequence at a time with sequence_length, which the checking and converting
 * functions share. is_valid_utf8 stops at the first invalid part, and utf8_lossy and utf8_to_utf16
 * replace each invalid part with U+FFFD. bytes_to_utf16_escaped keeps the bytes of invalid parts
 * as lone surrogates, and utf16_escaped_to_bytes turns those back into bytes. Code points above
 * 0xFFFF travel as surrogate pairs in both directions.
 */
#include "base/utf8.h"

#include <cstdint>

namespace plenda {

namespace {

// Appended by utf8_lossy once for each invalid part.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or the length of the
// maximal invalid subpart (at least 1) negated.
int sequence_length(std::string_view s, std::size_t i, char32_t* code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  int need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  // Leads 0x80 to 0xC1 and 0xF5 and above fall to the else branch, so each counts as an invalid
  // part one byte long.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0Fu;
    // Narrowing the first continuation byte rejects overlong three-byte forms after 0xE0 and
    // encoded surrogates after 0xED. For example, ED A0 80 fails at k == 1 with -1, and A0 and 80
    // then fail as leads, so three replacements result.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, cp = lead & 0x07u;
    // In the same way, 0xF0 rejects overlong four-byte forms, and 0xF4 rejects code points above
    // U+10FFFF.
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    const std::size_t at = i + static_cast<std::size_t>(k);
    // A sequence cut short by the end returns -k; for example, a trailing E2 82 is one invalid
    // part of two bytes.
    if (at >= s.size()) return -k;
    const std::uint8_t b = byte(at);
    // Only the first continuation byte has a narrowed range.
    const std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    // The result -k covers the lead and the k-1 good continuation bytes; the failing byte is
    // examined again as a new lead.
    if (b < min || b > max) return -k;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  *code_point = cp;
  return need + 1;
}

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    // For example, U+1F600 minus 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 +
    // 0x200 = 0xDE00.
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Bytes below 0x80 always decode as one-byte sequences, so escaped bytes are 0x80 or above and
// escapes fall in 0xDC80 to 0xDCFF.
constexpr char16_t kEscapeBase = 0xDC00;  // + a byte from 0x80 to 0xFF

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i, &cp);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i, &cp);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const int n = sequence_length(text, i, &cp);
    if (n < 0) {
      cp = 0xFFFD;
      i += static_cast<std::size_t>(-n);
    } else {
      i += static_cast<std::size_t>(n);
    }
    append_utf16(out, cp);
  }
  return out;
}

bool utf16_to_utf8(std::u16string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate needs a low one right after it. Without one, or with a low surrogate
      // alone, the function returns false, and out keeps whatever was written before.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00u);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    append_utf8(out, cp);
  }
  return true;
}

std::u16string bytes_to_utf16_escaped(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i, &cp);
    if (n > 0) {
      append_utf16(out, cp);
      i += static_cast<std::size_t>(n);
    } else {
      for (int k = 0; k < -n; ++k, ++i) out += static_cast<char16_t>(kEscapeBase + static_cast<std::uint8_t>(bytes[i]));
    }
  }
  return out;
}

std::string utf16_escaped_to_bytes(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    const bool high = cp >= 0xD800 && cp <= 0xDBFF;
    // A valid pair is decoded first, so 0xDC80 to 0xDCFF counts as an escaped byte only when it is
    // not the second half of a pair; any other lone surrogate becomes U+FFFD.
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00u);
    } else if (cp >= kEscapeBase + 0x80 && cp <= kEscapeBase + 0xFF) {
      out += static_cast<char>(cp - kEscapeBase);
      continue;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace plenda
