// Helpers for the attestation core's tests: reference digests and hex texts, a protobuf
// writer and the schema's own decoder (protoc) that are independent of nanopb, and a
// publish callback that keeps every report.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tav_core.h"

// SHA-1 and SHA-256 from OpenSSL, as 20 and 32 raw bytes.
std::string openssl_sha1(const std::string &data);
std::string openssl_sha256(const std::string &data);
// Cuts `data` into pieces of the given lengths (the last piece takes what is left).
std::vector<std::string> split(const std::string &data, const std::vector<size_t> &lengths);
// The CPU features as the kernel lists them in /proc/cpuinfo ("flags" on x86, "Features"
// on ARM), each surrounded by blanks; empty when there is no such line for this CPU family
// (an emulator shows its host's lines).
std::string cpu_features();
bool has_feature(const std::string &features, const char *name);
// `size` bytes of a fixed pattern.
std::string pattern(size_t size);
// Hex text with the usual digit table, and with the daemon's ("0123465789abcdef").
std::string plain_hex(const std::string &bytes);
std::string daemon_hex(const std::string &bytes);
// The 8 little-endian bytes of a command identity.
std::string le64(uint64_t value);

// A protobuf writer that knows only the wire format.
std::string pb_varint(uint64_t value);
std::string pb_varint_field(int number, uint64_t value);
std::string pb_bytes_field(int number, const std::string &bytes);
// An attest (member 5) or measure (member 11) command.
std::string command_bytes(int member, uint32_t type, uint64_t time_ms, uint32_t domain = 1,
                          uint32_t code = 1);

// Decodes with protoc --decode=Message over the schema: the text form, or "" with a test
// failure when protoc does not accept the bytes.
std::string protoc_decode(const std::string &bytes);
// The same over another schema file, as its message type `type` ("pkg.Message").
std::string protoc_decode_with(const std::string &bytes, const std::string &proto,
                               const std::string &type);

// Decodes with nanopb into a fresh record; false when the bytes do not decode.
bool nanopb_decode(const std::string &bytes, Message *message);
// Encodes with nanopb; "" when encoding fails.
std::string nanopb_encode(const Message &message);

struct Published {
  std::string topic;
  std::string bytes;
  void *user_data;
};
// Every report handed to capture_publish, in order.
extern std::vector<Published> g_published;
int capture_publish(const char *topic, const uint8_t *data, unsigned long length,
                    void *user_data);
// The token the tests hand to tav_connection as user data.
extern int g_publish_token;
