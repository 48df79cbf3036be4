#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "mail/encoding.h"

namespace {

std::string RandomBytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

void Base64OneBlock(benchmark::State& state) {
  const std::string data = RandomBytes(static_cast<std::size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    Velbrook::AppendBase64(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(Base64OneBlock)->Arg(57)->Arg(57 * 1024)->Arg(1 << 20);

void QuotedPrintableLine(benchmark::State& state) {
  const std::string line =
      "Grüße aus München, und ein Gleichheitszeichen = dazu. " + std::string(900, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(Velbrook::QuotedPrintableLines(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(QuotedPrintableLine);

}  // namespace
