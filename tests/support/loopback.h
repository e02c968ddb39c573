// The loopback interface of a network namespace that a test or benchmark has just made
// for itself: a new namespace starts with lo down.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// One interface request on lo. False when the socket or the request fails.
inline bool loopback_ioctl(unsigned long request, struct ifreq *ifr) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  strncpy(ifr->ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, request, ifr) == 0;
  close(s);
  return ok;
}

// Brings lo up, keeping its other flags.
inline bool loopback_up() {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  if (!loopback_ioctl(SIOCGIFFLAGS, &ifr)) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return loopback_ioctl(SIOCSIFFLAGS, &ifr);
}

// The IPv4 loopback address with the port.
inline sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
