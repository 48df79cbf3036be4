// UTF-8 (RFC 3629) judged a byte at a time, so that a whole text and a text that comes in
// pieces are judged alike: no overlong forms, surrogates or values past U+10FFFF.
#pragma once

namespace Velbrook {

class Utf8Decoder {
 public:
  // False where byte cannot come next in well-formed UTF-8; after that the decoder is done.
  bool Take(unsigned char byte) {
    if (needed > 0) return TakeContinuation(byte);
    if (byte < 0x80) return true;
    if (byte >= 0xC2 && byte <= 0xDF) {
      needed = 1, value = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      needed = 2, value = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      needed = 3, value = byte & 0x07;
    } else {
      return false;
    }
    length = needed + 1;
    return true;
  }
  // A sequence is begun and not yet complete: the text may not end here.
  bool Midway() const { return needed > 0; }
  void Reset() { needed = 0; }

  static bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

 private:
  bool TakeContinuation(unsigned char byte) {
    if (!IsContinuation(byte)) return false;
    value = (value << 6) | (byte & 0x3F);
    if (--needed > 0) return true;
    // The smallest value of a sequence of each length: a smaller one is an overlong form.
    static constexpr unsigned int kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    return value >= kSmallest[length] && value <= 0x10FFFF && !surrogate;
  }

  int needed = 0;  // the bytes the sequence under way still needs
  int length = 0;  // and its whole length
  unsigned int value = 0;
};

}  // namespace Velbrook
