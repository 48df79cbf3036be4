// Scans over the bytes of a text, sixteen at a time where the processor has SSE2 (every x86-64
// one), for the few bytes that matter to a line: where it ends, and whether it can travel as
// it is.
#pragma once

#include <cstddef>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Velbrook {

namespace LineScan {

#ifdef __SSE2__
inline __m128i Load(const char* bytes) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

inline __m128i Equal(__m128i bytes, char c) {
  return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c));
}

// Bits set where a byte of the sixteen at bytes is a CR or LF.
inline unsigned LineBreaks(const char* bytes) {
  const __m128i v = Load(bytes);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(Equal(v, '\n'), Equal(v, '\r'))));
}

// Bits set where a byte is a CR, LF, NUL, or 0x80 and above (its own high bit).
inline unsigned NotPlain(const char* bytes) {
  const __m128i v = Load(bytes);
  const __m128i stops = _mm_or_si128(_mm_or_si128(Equal(v, '\n'), Equal(v, '\r')), Equal(v, '\0'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(stops, v)));
}
#endif

inline bool IsLineBreak(char c) {
  return c == '\n' || c == '\r';
}

inline bool IsPlain(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte != 0 && byte < 0x80 && !IsLineBreak(c);
}

}  // namespace LineScan

// The offset of the first CR or LF in text, or npos.
inline std::size_t FindLineBreak(std::string_view text) {
  std::size_t i = 0;
#ifdef __SSE2__
  for (; i + 16 <= text.size(); i += 16)
    if (unsigned found = LineScan::LineBreaks(text.data() + i)) return i + __builtin_ctz(found);
#endif
  for (; i < text.size(); ++i)
    if (LineScan::IsLineBreak(text[i])) return i;
  return std::string_view::npos;
}

// The offset of the first byte from the start that is not a plain one (CR, LF, NUL, 0x80 and
// above), or the size where there is none.
inline std::size_t PlainPrefix(std::string_view text) {
  std::size_t i = 0;
#ifdef __SSE2__
  for (; i + 16 <= text.size(); i += 16)
    if (unsigned found = LineScan::NotPlain(text.data() + i)) return i + __builtin_ctz(found);
#endif
  while (i < text.size() && LineScan::IsPlain(text[i])) ++i;
  return i;
}

// Whether any byte of text is 0x80 or above.
inline bool HasHighByte(std::string_view text) {
  std::size_t i = 0;
#ifdef __SSE2__
  for (; i + 16 <= text.size(); i += 16)
    if (_mm_movemask_epi8(LineScan::Load(text.data() + i)) != 0) return true;
#endif
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  return false;
}

}  // namespace Velbrook
