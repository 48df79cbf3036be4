#include "message/base64.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELBROOK_BASE64_X86 1
#endif

namespace Velbrook {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineChars = Base64Length(kBase64LineBytes);
constexpr std::size_t kLineStride = kLineChars + 2;
// The vector encoders load 16 bytes for every 12 they encode.
constexpr std::size_t kOverread = 4;

// The two characters of every 12-bit value: one look-up encodes half a group of three bytes.
struct Pairs {
  char pair[4096][2];
  constexpr Pairs() : pair() {
    for (int value = 0; value < 4096; ++value) {
      pair[value][0] = kAlphabet[value >> 6];
      pair[value][1] = kAlphabet[value & 63];
    }
  }
};
constexpr Pairs kPairs;

inline void EncodeGroup(const unsigned char* in, char* out) {
  const unsigned int group = (in[0] << 16) | (in[1] << 8) | in[2];
  std::memcpy(out, kPairs.pair[group >> 12], 2);
  std::memcpy(out + 2, kPairs.pair[group & 0xfff], 2);
}

// The one or two bytes after the last whole group, padded with "=".
char* EncodeTail(const unsigned char* in, std::size_t left, char* out) {
  if (left == 0) return out;
  const unsigned int group = (in[0] << 16) | (left == 2 ? in[1] << 8 : 0);
  out[0] = kAlphabet[group >> 18];
  out[1] = kAlphabet[(group >> 12) & 63];
  out[2] = left == 2 ? kAlphabet[(group >> 6) & 63] : '=';
  out[3] = '=';
  return out + 4;
}

char* ScalarEncode(const char* data, std::size_t length, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3, out += 4) EncodeGroup(in + i, out);
  return EncodeTail(in + i, length - i, out);
}

inline void EndLine(char* out) {
  out[0] = '\r';
  out[1] = '\n';
}

void ScalarLines(const unsigned char* in, std::size_t count, char* out) {
  for (; count > 0; --count, in += kBase64LineBytes, out += kLineStride) {
    EndLine(ScalarEncode(reinterpret_cast<const char*>(in), kBase64LineBytes, out));
  }
}

using FullLines = void (*)(const unsigned char* in, std::size_t count, char* out);

// A line whose loads would pass the end of data is encoded from a copy with room behind it.
template <FullLines kFullLines>
char* Lines(const char* data, std::size_t length, bool last, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  const std::size_t full = length / kBase64LineBytes;
  const std::size_t direct =
      length < kOverread ? 0 : std::min(full, (length - kOverread) / kBase64LineBytes);
  kFullLines(in, direct, out);
  out += direct * kLineStride;
  for (std::size_t line = direct; line < full; ++line, out += kLineStride) {
    unsigned char copy[kBase64LineBytes + kOverread] = {};
    std::memcpy(copy, in + line * kBase64LineBytes, kBase64LineBytes);
    kFullLines(copy, 1, out);
  }
  if (!last) return out;
  const std::size_t done = full * kBase64LineBytes;
  out = ScalarEncode(data + done, length - done, out);
  EndLine(out);
  return out + 2;
}

#ifdef VELBROOK_BASE64_X86

// Each group of three bytes a b c is first spread to b a c b, so that the 16-bit halves of its
// 32 bits hold a:b and b:c; then two multiplies shift the four 6-bit values into bytes of
// their own, and a table of 16 offsets, indexed by the range a value falls in, makes it a
// character: 0-25 +65, 26-51 +71, 52-61 -4, 62 -19, 63 -16.
#define VELBROOK_SPREAD 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10
#define VELBROOK_OFFSETS 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0

__attribute__((target("ssse3"))) __m128i Ssse3Block(const unsigned char* in) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i spread = _mm_shuffle_epi8(bytes, _mm_setr_epi8(VELBROOK_SPREAD));
  const __m128i first = _mm_mulhi_epu16(_mm_and_si128(spread, _mm_set1_epi32(0x0fc0fc00)),
                                        _mm_set1_epi32(0x04000040));
  const __m128i second = _mm_mullo_epi16(_mm_and_si128(spread, _mm_set1_epi32(0x003f03f0)),
                                         _mm_set1_epi32(0x01000010));
  const __m128i values = _mm_or_si128(first, second);
  const __m128i below26 = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
  const __m128i range = _mm_or_si128(_mm_subs_epu8(values, _mm_set1_epi8(51)),
                                     _mm_and_si128(below26, _mm_set1_epi8(13)));
  return _mm_add_epi8(values, _mm_shuffle_epi8(_mm_setr_epi8(VELBROOK_OFFSETS), range));
}

// Twelve bytes from each of low and high, one set in each 128-bit lane.
__attribute__((target("avx2"))) __m256i Avx2Block(const unsigned char* low,
                                                  const unsigned char* high) {
  const __m256i bytes = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
  const __m256i spread =
      _mm256_shuffle_epi8(bytes, _mm256_setr_epi8(VELBROOK_SPREAD, VELBROOK_SPREAD));
  const __m256i first = _mm256_mulhi_epu16(_mm256_and_si256(spread, _mm256_set1_epi32(0x0fc0fc00)),
                                           _mm256_set1_epi32(0x04000040));
  const __m256i second = _mm256_mullo_epi16(_mm256_and_si256(spread, _mm256_set1_epi32(0x003f03f0)),
                                            _mm256_set1_epi32(0x01000010));
  const __m256i values = _mm256_or_si256(first, second);
  const __m256i below26 = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
  const __m256i range = _mm256_or_si256(_mm256_subs_epu8(values, _mm256_set1_epi8(51)),
                                        _mm256_and_si256(below26, _mm256_set1_epi8(13)));
  const __m256i offsets = _mm256_setr_epi8(VELBROOK_OFFSETS, VELBROOK_OFFSETS);
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
}

#undef VELBROOK_SPREAD
#undef VELBROOK_OFFSETS

__attribute__((target("ssse3"))) inline void Ssse3Store(const unsigned char* in, char* out) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Ssse3Block(in));
}

__attribute__((target("avx2"))) inline void Avx2Store(const unsigned char* in, char* out) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), Avx2Block(in, in + 12));
}

__attribute__((target("ssse3"))) char* Ssse3Encode(const char* data, std::size_t length,
                                                   char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  for (; i + 12 + kOverread <= length; i += 12, out += 16) Ssse3Store(in + i, out);
  return ScalarEncode(data + i, length - i, out);
}

__attribute__((target("avx2"))) char* Avx2Encode(const char* data, std::size_t length, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  for (; i + 24 + kOverread <= length; i += 24, out += 32) Avx2Store(in + i, out);
  for (; i + 12 + kOverread <= length; i += 12, out += 16) Ssse3Store(in + i, out);
  return ScalarEncode(data + i, length - i, out);
}

// The last block of a line starts early and writes again what its neighbour wrote.
__attribute__((target("ssse3"))) void Ssse3Lines(const unsigned char* in, std::size_t count,
                                                 char* out) {
  for (; count > 0; --count, in += kBase64LineBytes, out += kLineStride) {
    for (std::size_t i = 0; i < 48; i += 12) Ssse3Store(in + i, out + i / 3 * 4);
    Ssse3Store(in + 45, out + 60);
    EndLine(out + kLineChars);
  }
}

// Two lines side by side, one in each lane, take five blocks where one line alone takes three.
__attribute__((target("avx2"))) inline void Avx2PairStore(const unsigned char* in, char* out) {
  const __m256i chars = Avx2Block(in, in + kBase64LineBytes);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(chars));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kLineStride),
                   _mm256_extracti128_si256(chars, 1));
}

__attribute__((target("avx2"))) void Avx2Lines(const unsigned char* in, std::size_t count,
                                               char* out) {
  for (; count >= 2; count -= 2, in += 2 * kBase64LineBytes, out += 2 * kLineStride) {
    for (std::size_t i = 0; i < 48; i += 12) Avx2PairStore(in + i, out + i / 3 * 4);
    Avx2PairStore(in + 45, out + 60);
    EndLine(out + kLineChars);
    EndLine(out + kLineStride + kLineChars);
  }
  if (count == 0) return;
  Avx2Store(in, out);
  Avx2Store(in + 24, out + 32);
  Avx2Store(in + 33, out + 44);
  EndLine(out + kLineChars);
}

#endif  // VELBROOK_BASE64_X86

}  // namespace

std::vector<Base64Encoder> UsableBase64Encoders() {
  std::vector<Base64Encoder> usable{{"scalar", ScalarEncode, Lines<ScalarLines>}};
#ifdef VELBROOK_BASE64_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("ssse3")) usable.push_back({"SSSE3", Ssse3Encode, Lines<Ssse3Lines>});
  if (__builtin_cpu_supports("avx2")) usable.push_back({"AVX2", Avx2Encode, Lines<Avx2Lines>});
#endif
  return usable;
}

const Base64Encoder& FastestBase64Encoder() {
  static const Base64Encoder fastest = UsableBase64Encoders().back();
  return fastest;
}

char* EncodeBase64Lines(const char* data, std::size_t length, bool last, char* out) {
  return FastestBase64Encoder().lines(data, length, last, out);
}

char* EncodeBase64(const char* data, std::size_t length, char* out) {
  return FastestBase64Encoder().encode(data, length, out);
}

void AppendBase64(const char* data, std::size_t length, std::string& out) {
  std::size_t start = out.size();
  out.resize(start + Base64Length(length));
  EncodeBase64(data, length, &out[start]);
}

std::string Base64(std::string_view data) {
  std::string out;
  AppendBase64(data.data(), data.size(), out);
  return out;
}

}  // namespace Velbrook
