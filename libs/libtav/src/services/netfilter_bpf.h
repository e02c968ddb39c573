// The classic BPF program the capture attaches to its packet socket: the kernel passes
// only the frames the frame parser can act on and drops the rest before they are copied.
#pragma once

#include <linux/filter.h>
#include <stddef.h>

// What the program gives a frame it passes: its first bytes up to the capture's frame
// buffer, which is all the parser reads.
#define NETFILTER_BPF_SNAP_BYTES 4096

// The program: every IPv4/IPv6 frame whose protocol is not TCP, every IPv4 fragment and
// every IPv6 packet with extension headers, every frame with VLAN tags in it or of a link
// type the parser does not know; TCP frames only with SYN set and ACK clear, with port 53
// on either side, or with headers too short to tell (the parser logs those). Other
// EtherTypes and IP versions and established TCP away from port 53 are dropped. *length
// gets the number of instructions.
const struct sock_filter *netfilter_bpf_program(size_t *length);

// Attaches the program to fd (SO_ATTACH_FILTER). Returns setsockopt's result.
[[nodiscard]] int netfilter_bpf_attach(int fd);
