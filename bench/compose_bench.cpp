/*
 * Measures how fast a message with one large attachment is turned into its wire form, with no
 * network involved. A file of pseudo-random bytes is made before timing starts, and each iteration
 * composes the same message into one wire buffer and flushes it.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "mail/wire.h"
#include "message/compose.h"

namespace {

// A temporary file of random bytes, removed at the end.
class RandomFile {
 public:
  explicit RandomFile(std::size_t size) {
    char name[] = "/tmp/velbrook-bench-XXXXXX";
    int descriptor = mkstemp(name);
    path = name;
    // The fixed seed gives each run the same bytes, so results stay comparable.
    std::mt19937 generator(11);
    std::string block(1 << 20, '\0');
    for (std::size_t written = 0; written < size; written += block.size()) {
      for (char& byte : block) byte = static_cast<char>(generator());
      // Cuts the last block when size is not a multiple of 1 MiB; the benchmark's 10 MiB takes ten
      // full blocks.
      std::size_t count = std::min(block.size(), size - written);
      if (write(descriptor, block.data(), count) != static_cast<ssize_t>(count)) break;
    }
    close(descriptor);
  }
  ~RandomFile() { unlink(path.c_str()); }
  std::string path;
};

// Composes a message with one attachment into a wire buffer whose writer only counts.
void ComposeAttachment(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  RandomFile file(size);
  Velbrook::EMail message("a@example.org", "b@example.org", "bench", "text");
  message.AddAttachment(file.path);
  std::size_t written = 0;
  Velbrook::WireBuffer wire([&written](std::string_view bytes) { written += bytes.size(); });
  std::string detail;
  for (auto _ : state) {
    Velbrook::ComposeMessage(message, {"date", "<id@x>", "=_vb_0123456789abcdef0123456789abcdef"},
                             wire, detail);
    // Pushes out what is still buffered, so its cost and bytes belong to this iteration.
    wire.Flush();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  // written adds up over all iterations, hence the division.
  state.counters["wire_bytes_per_run"] = static_cast<double>(written) / state.iterations();
}
BENCHMARK(ComposeAttachment)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
