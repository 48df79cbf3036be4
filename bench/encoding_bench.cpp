/*
 * Compares Base64 encoders on equal input, with a quoted-printable benchmark beside them. Encoders
 * usable on this machine are run both as one unbroken block and as lines ending in CR LF, against
 * OpenSSL and the wire buffer. Most of these are registered during static initialization, because
 * the list of encoders is known only at run time; the rest use the BENCHMARK macro. Throughput
 * counts input bytes, not the longer encoded output.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "mail/wire.h"
#include "message/base64.h"
#include "message/encoding.h"

namespace {

using Velbrook::Base64Encoder;
using Velbrook::Base64LinesLength;

std::string RandomBytes(std::size_t size) {
  // A fixed seed, so that the encoders compared get identical data.
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// One line of the attachment block the composer reads, the block itself, and a larger run.
const std::vector<int64_t> kSizes = {57, 57 * 1024, 1 << 20};

void Base64OneBlock(benchmark::State& state) {
  const std::string data = RandomBytes(static_cast<std::size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    // Clearing normally keeps the string's capacity, so later iterations append without allocating
    // afresh.
    out.clear();
    Velbrook::AppendBase64(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(Base64OneBlock)->Arg(57)->Arg(57 * 1024)->Arg(1 << 20);

// The wire form, CR LF included, into a buffer of the right size made once.
void LinesWith(benchmark::State& state, Base64Encoder encoder) {
  const std::string data = RandomBytes(static_cast<std::size_t>(state.range(0)));
  std::vector<char> out(Base64LinesLength(data.size(), true));
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoder.lines(data.data(), data.size(), true, out.data()));
    // Makes the compiler treat the output as read; otherwise it could drop stores that nothing
    // uses.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The same lines as OpenSSL's encoder would make them: one call per line, then CR LF.
void LinesWithOpenSsl(benchmark::State& state) {
  const std::string data = RandomBytes(static_cast<std::size_t>(state.range(0)));
  std::vector<char> out(Base64LinesLength(data.size(), true) + 1);
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  for (auto _ : state) {
    auto* at = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t offset = 0; offset <= data.size(); offset += 57) {
      // A full line takes 57 bytes, the last one what is left: 1 MiB makes 18396 full lines and
      // leaves 4 bytes.
      const std::size_t take = std::min<std::size_t>(57, data.size() - offset);
      // 57 is divisible by 3, so a full line becomes 76 characters without padding. The returned
      // length leaves out the NUL that OpenSSL writes after them, so the CR overwrites it.
      at += EVP_EncodeBlock(at, in + offset, static_cast<int>(take));
      *at++ = '\r';
      *at++ = '\n';
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BlockWith(benchmark::State& state, Base64Encoder encoder) {
  const std::string data = RandomBytes(static_cast<std::size_t>(state.range(0)));
  std::vector<char> out(Velbrook::Base64Length(data.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoder.encode(data.data(), data.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BlockWithOpenSsl(benchmark::State& state) {
  const std::string data = RandomBytes(static_cast<std::size_t>(state.range(0)));
  // One byte more for the NUL that EVP_EncodeBlock appends: 1 MiB encodes to 1398104 characters,
  // so the buffer holds 1398105.
  std::vector<unsigned char> out(Velbrook::Base64Length(data.size()) + 1);
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), in, static_cast<int>(data.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// What an attachment costs on its way out: the wire buffer's lines, flushed to a writer that
// only looks at the size.
void WireBufferLines(benchmark::State& state) {
  const std::string data = RandomBytes(static_cast<std::size_t>(state.range(0)));
  std::size_t written = 0;
  Velbrook::WireBuffer wire([&written](std::string_view bytes) { written += bytes.size(); });
  for (auto _ : state) {
    wire.Base64Lines(data.data(), data.size(), true);
    // Without a flush in each iteration, buffered lines would carry over into the next one's time.
    wire.Flush();
  }
  benchmark::DoNotOptimize(written);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Registers one benchmark with an argument for each of kSizes. The extra arguments are taken by
// value and passed to the function after its state, so an encoder from the caller's loop need not
// outlive it.
template <typename Function, typename... Extra>
void RegisterSizes(const std::string& name, Function function, Extra... extra) {
  auto* registered = benchmark::RegisterBenchmark(name.c_str(), function, extra...);
  for (int64_t size : kSizes) registered->Arg(size);
}

// The value matters less than its initializer, which registers the benchmarks before main runs. It
// reads kSizes, so it must stay below it: dynamic initialization within a file follows the order
// of definition.
const bool kRegistered = [] {
  for (const Base64Encoder& encoder : Velbrook::UsableBase64Encoders()) {
    RegisterSizes(std::string("Base64Lines/") + encoder.name, LinesWith, encoder);
    RegisterSizes(std::string("Base64Block/") + encoder.name, BlockWith, encoder);
  }
  RegisterSizes("Base64Lines/OpenSSL", LinesWithOpenSsl);
  RegisterSizes("Base64Block/OpenSSL", BlockWithOpenSsl);
  RegisterSizes("Base64Lines/WireBuffer", WireBufferLines);
  return true;
}();

void QuotedPrintableLine(benchmark::State& state) {
  // Mixes non-ASCII letters and an equals sign, which need escaping, with a long plain run that
  // must be split by soft line breaks, as quoted-printable lines hold at most 76 characters.
  const std::string line =
      "Grüße aus München, und ein Gleichheitszeichen = dazu. " + std::string(900, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(Velbrook::QuotedPrintableLines(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(QuotedPrintableLine);

}  // namespace
