/*
 * Composes the message into a sink that only adds up lengths, so the size follows the same path as
 * the real output and cannot drift from its line structure.
 */
#include "message/message_size.h"
#include "message/base64.h"

#include "message/encoding.h"

namespace Velbrook {

namespace {

constexpr std::size_t kLineEnd = 2;

class CountingSink : public MessageSink {
 public:
  void Line(std::string_view line) override { bytes += line.size() + kLineEnd; }
  void Base64Lines(const char*, std::size_t size, bool last) override {
    const std::size_t full = size / kBase64LineBytes;
    bytes += full * (Base64Length(kBase64LineBytes) + kLineEnd);
    // The rest is counted only with last, so an earlier piece must hold whole lines or its
    // remainder is missed.
    if (last) bytes += Base64Length(size - full * kBase64LineBytes) + kLineEnd;
  }
  bool CountsOnly() const override { return true; }

  std::size_t bytes = 0;
};

}  // namespace

std::size_t MessageSize(const EMail& message, const MessageIdentity& identity,
                        std::string& errorDetail) {
  CountingSink sink;
  ComposeMessage(message, identity, sink, errorDetail);
  return sink.bytes;
}

}  // namespace Velbrook
