// One address of a peer, IPv4 or IPv6, with its port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace Velbrook {

// The address families a connection may use.
enum class AddressFamily { kAny, kIPv4, kIPv6 };

class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(const sockaddr_in& address) : family(AF_INET), v4(address) {}
  explicit Endpoint(const sockaddr_in6& address) : family(AF_INET6), v6(address) {}
  // False for a family other than IPv4 and IPv6.
  static bool From(const sockaddr* address, socklen_t length, Endpoint& endpoint);

  int Family() const { return family; }
  const sockaddr* Address() const;
  socklen_t Length() const;
  const sockaddr_in& IPv4() const { return v4; }
  const sockaddr_in6& IPv6() const { return v6; }

  int Port() const;
  void SetPort(int port);     // its low 16 bits
  std::string Text() const;   // as inet_ntop writes it
  std::string Where() const;  // "192.0.2.1 port 25", "2001:db8::1 port 25"
  // RFC 5321 address literal: "[192.0.2.1]", "[IPv6:2001:db8::1]".
  std::string Literal() const;
  // 127.0.0.0/8 or ::1: this machine, where nothing crosses a network.
  bool IsLoopback() const;

 private:
  int family = AF_UNSPEC;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
};

// host as an address literal, never looked up: IPv4 the way inet_addr reads it, or IPv6
// (with a zone, as in "fe80::1%eth0"). False for anything else.
bool ParseAddressLiteral(const std::string& host, Endpoint& endpoint);

const char* FamilyName(int family);  // "IPv4", "IPv6"
bool FamilyAllowed(AddressFamily allowed, int family);

}  // namespace Velbrook
