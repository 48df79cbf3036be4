// velbrook-send-many: delivers N small messages over one connection with the library, each
// drawn as it is sent, and prints how many messages a second went out.
//
//   velbrook-send-many [--ehlo | --login] SERVER:PORT COUNT [TEXT_BYTES]
//
// --ehlo greets with EHLO (SessionOptions::extendedHello), --login sends a user name and
// password; either way the session pipelines where the server offers it. Without them the
// session greets with HELO and sends one command at a time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <string>

#include "mail/smtp.h"

int main(int argc, char** argv) {
  int argument = 1;
  bool login = false;
  bool ehlo = false;
  if (argc > 1 && std::strcmp(argv[1], "--login") == 0) {
    login = true;
    ++argument;
  } else if (argc > 1 && std::strcmp(argv[1], "--ehlo") == 0) {
    ehlo = true;
    ++argument;
  }
  if (argc - argument < 2 || argc - argument > 3) {
    std::fprintf(stderr, "usage: velbrook-send-many [--ehlo | --login] SERVER:PORT COUNT [TEXT_BYTES]\n");
    return 1;
  }
  const std::string server = argv[argument];
  const long count = std::strtol(argv[argument + 1], nullptr, 10);
  const long textBytes = argc - argument == 3 ? std::strtol(argv[argument + 2], nullptr, 10) : 1024;
  if (count <= 0 || textBytes < 0) {
    std::fprintf(stderr, "velbrook-send-many: COUNT must be positive, TEXT_BYTES not negative\n");
    return 1;
  }

  // Lines of 62 characters and CR LF, the last one cut to make textBytes in all.
  std::list<std::string> lines;
  for (long left = textBytes; left > 0; left -= 64) {
    long length = left >= 64 ? 62 : std::max(0L, left - 2);
    std::string line(static_cast<std::size_t>(length), 'x');
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + (i + lines.size()) % 26);
    lines.push_back(std::move(line));
  }
  // Drawn one at a time, so that memory stays that of one message whatever the count.
  long drawn = 0;
  const auto next = [&]() -> std::optional<Velbrook::EMail> {
    if (drawn == count) return std::nullopt;
    return Velbrook::EMail("bench@example.org", "sink@example.org",
                           "message " + std::to_string(drawn++), lines);
  };

  Velbrook::SMTP session(server, login ? "bench" : "", login ? "bench" : "");
  Velbrook::SessionOptions options;
  options.extendedHello = ehlo;
  session.SetOptions(options);
  const auto started = std::chrono::steady_clock::now();
  try {
    session.Send(next);
  } catch (const char* error) {
    std::fprintf(stderr, "velbrook-send-many: %s: %s\n", error, session.LastErrorDetail().c_str());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%zu messages in %.3f s: %.0f messages/s\n", session.Delivered(), seconds,
              static_cast<double>(session.Delivered()) / seconds);
  return 0;
}
