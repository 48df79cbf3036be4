// A program of another project's that sends one message with the installed library.
#include <velbrook/mail/smtp.h>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer HOST:PORT\n";
    return 2;
  }
  Velbrook::SMTP session(argv[1], "", "");
  Velbrook::EMail message("consumer@example.org", "rcpt@example.test", "From a consumer");
  message += "sent by a program that found Velbrook";
  try {
    session.Send(message);
  } catch (const char* error) {
    std::cerr << error << ": " << session.LastErrorDetail() << '\n';
    return 1;
  }
  return 0;
}
