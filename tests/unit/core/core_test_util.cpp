// Helpers for the attestation core's tests (see core_test_util.h).
#include "core_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pb_decode.h>
#include <pb_encode.h>
#include <stdio.h>
#include <string.h>

#include <fstream>

#include "temp_dir.h"

// Gives the core's tests a second opinion on what the core computes: digests come from OpenSSL,
// command bytes are put together by hand from varints and length-prefixed fields, and reports can
// be read back by the external protoc program or by nanopb. A session test typically sends
// command_bytes, and capture_publish appends each report to g_published. That list is a global
// that outlives a test, so it has to be cleared before the next one.
std::vector<Published> g_published;
int g_publish_token = 0x1234;

static std::string openssl_digest(const std::string &data, const EVP_MD *type) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, type, nullptr);
  return std::string(reinterpret_cast<char *>(md), len);
}

std::string openssl_sha1(const std::string &data) { return openssl_digest(data, EVP_sha1()); }
std::string openssl_sha256(const std::string &data) { return openssl_digest(data, EVP_sha256()); }

std::vector<std::string> split(const std::string &data, const std::vector<size_t> &lengths) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  for (size_t len : lengths) {
    pieces.push_back(data.substr(pos, len));
    // Advances by what was really taken, not by len: substr shortens a piece at the end of the
    // data but throws once pos is past it. Lengths {4, 4} on 5 bytes give pieces of 4, 1 and 0
    // bytes.
    pos += pieces.back().size();
  }
  pieces.push_back(data.substr(pos));
  return pieces;
}

std::string cpu_features() {
#if defined(__x86_64__)
  const std::string key = "flags";
#elif defined(__aarch64__)
  const std::string key = "Features";
#else
  const std::string key;
#endif
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (!key.empty() && std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.compare(0, key.size(), key) != 0) continue;
    // The first matching line is enough. The added blanks let has_feature match whole words, the
    // first and last included, so "sha" is not found inside "sha_ni".
    return " " + line.substr(colon + 1) + " ";
  }
  return "";
}

bool has_feature(const std::string &features, const char *name) {
  return features.find(" " + std::string(name) + " ") != std::string::npos;
}

std::string pattern(size_t size) {
  std::string data(size, '\0');
  // Gives 3, 10, 17 and so on modulo 256; as 7 is odd, the bytes repeat only after 256.
  for (size_t i = 0; i < size; i++) data[i] = static_cast<char>(i * 7 + 3);
  return data;
}

static std::string hex_with(const std::string &bytes, const char *digits) {
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string plain_hex(const std::string &bytes) { return hex_with(bytes, "0123456789abcdef"); }
// This table has 5 and 6 swapped, so byte 0x56 becomes "65".
std::string daemon_hex(const std::string &bytes) { return hex_with(bytes, "0123465789abcdef"); }

std::string le64(uint64_t value) {
  std::string out;
  for (int i = 0; i < 8; i++) out += static_cast<char>(value >> (8 * i));
  return out;
}

std::string pb_varint(uint64_t value) {
  std::string out;
  // The body runs once even for zero, which needs one byte. 300 gives 0xAC (low seven bits 0x2C
  // plus the continuation bit), then 0x02.
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    out += static_cast<char>(value ? byte | 0x80 : byte);
  } while (value);
  return out;
}

std::string pb_varint_field(int number, uint64_t value) {
  return pb_varint(static_cast<uint64_t>(number) << 3) + pb_varint(value);
}

std::string pb_bytes_field(int number, const std::string &bytes) {
  // The low three bits hold wire type 2, length-delimited: member 5 gets the tag byte 0x2A.
  return pb_varint((static_cast<uint64_t>(number) << 3) | 2) + pb_varint(bytes.size()) + bytes;
}

std::string command_bytes(int member, uint32_t type, uint64_t time_ms, uint32_t domain,
                          uint32_t code) {
  std::string out;
  if (domain) out += pb_varint_field(1, domain);
  if (code) out += pb_varint_field(2, code);
  if (time_ms) out += pb_varint_field(3, time_ms);
  // Zero fields are left out, but the member itself is written even when empty, because its tag is
  // what selects the command: member 5 with type 0 ends in 2A 00.
  return out + pb_bytes_field(member, type ? pb_varint_field(1, type) : "");
}

std::string protoc_decode(const std::string &bytes) {
  return protoc_decode_with(bytes, TAV_TEST_PROTO_FILE, "Message");
}

std::string protoc_decode_with(const std::string &bytes, const std::string &proto,
                               const std::string &type) {
  TempDir dir("tav-protoc");
  std::string input = dir.file("report.bin");
  if (!write_file(input, bytes)) {
    ADD_FAILURE() << "cannot write " << input;
    return "";
  }
  std::string proto_dir = proto.substr(0, proto.rfind('/'));
  // Runs through the shell, so the quoted paths must not contain a single quote. Stderr is merged
  // into the output so that a failure shows protoc's own message.
  std::string command = std::string("'") + TAV_TEST_PROTOC + "' --decode=" + type + " -I '" +
                        proto_dir + "' '" + proto + "' < '" + input + "' 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return "";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  if (status != 0) {
    ADD_FAILURE() << "protoc refused the bytes: " << out;
    return "";
  }
  return out;
}

bool nanopb_decode(const std::string &bytes, Message *message) {
  memset(message, 0, sizeof(*message));
  pb_istream_t stream =
      pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(bytes.data()), bytes.size());
  return pb_decode(&stream, Message_fields, message);
}

std::string nanopb_encode(const Message &message) {
  // A message that encodes to more than 4096 bytes fails and gives "".
  std::vector<pb_byte_t> buf(4096);
  pb_ostream_t stream = pb_ostream_from_buffer(buf.data(), buf.size());
  if (!pb_encode(&stream, Message_fields, &message)) return "";
  return std::string(reinterpret_cast<char *>(buf.data()), stream.bytes_written);
}

int capture_publish(const char *topic, const uint8_t *data, unsigned long length,
                    void *user_data) {
  // Copies the bytes, so the report stays readable after the caller reuses its buffer.
  g_published.push_back(
      {topic, std::string(reinterpret_cast<const char *>(data), length), user_data});
  return 0;
}
