/*
 * Wraps the two socket address structures so that callers can handle IPv4 and IPv6 alike. The
 * stored family decides which of v4 and v6 Address, Length, Port and the text methods use. Ports
 * and addresses stay in network byte order until one of these turns them into readable form. From
 * builds an Endpoint from a system structure, ParseAddressLiteral from text.
 */
#include "net/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

namespace Velbrook {

bool Endpoint::From(const sockaddr* address, socklen_t length, Endpoint& endpoint) {
  // The length check keeps memcpy from reading past a short address, and copying avoids relying on
  // the alignment of the source. On false, endpoint is left untouched.
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    endpoint = Endpoint(v4);
    return true;
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    endpoint = Endpoint(v6);
    return true;
  }
  return false;
}

const sockaddr* Endpoint::Address() const {
  // Points into this object, so it is valid only as long as the Endpoint lives.
  if (family == AF_INET6) return reinterpret_cast<const sockaddr*>(&v6);
  return reinterpret_cast<const sockaddr*>(&v4);
}

socklen_t Endpoint::Length() const {
  return family == AF_INET6 ? sizeof v6 : sizeof v4;
}

int Endpoint::Port() const {
  return ntohs(family == AF_INET6 ? v6.sin6_port : v4.sin_port);
}

void Endpoint::SetPort(int port) {
  const uint16_t wire = htons(static_cast<uint16_t>(port));
  if (family == AF_INET6) {
    v6.sin6_port = wire;
  } else {
    v4.sin_port = wire;
  }
}

std::string Endpoint::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET6) {
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  }
  return text;
}

std::string Endpoint::Where() const {
  return Text() + " port " + std::to_string(Port());
}

std::string Endpoint::Literal() const {
  return family == AF_INET6 ? "[IPv6:" + Text() + "]" : "[" + Text() + "]";
}

bool Endpoint::IsLoopback() const {
  if (family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
}

bool ParseAddressLiteral(const std::string& host, Endpoint& endpoint) {
  const in_addr_t v4 = inet_addr(host.c_str());
  if (v4 != INADDR_NONE) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = v4;
    endpoint = Endpoint(address);
    return true;
  }
  // An IPv6 address in text has a colon, so a plain host name stops here without a call to
  // getaddrinfo.
  if (host.find(':') == std::string::npos) return false;
  // getaddrinfo rather than inet_pton, for the zone of a link-local address; a numeric host
  // is never looked up.
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  // From copies the address, so the list can be freed right after.
  const bool parsed = Endpoint::From(found->ai_addr, found->ai_addrlen, endpoint);
  freeaddrinfo(found);
  return parsed;
}

const char* FamilyName(int family) {
  return family == AF_INET6 ? "IPv6" : "IPv4";
}

bool FamilyAllowed(AddressFamily allowed, int family) {
  switch (allowed) {
    case AddressFamily::kIPv4:
      return family == AF_INET;
    case AddressFamily::kIPv6:
      return family == AF_INET6;
    case AddressFamily::kAny:
      break;
  }
  return true;
}

}  // namespace Velbrook
