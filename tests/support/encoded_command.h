// A command message encoded as the agent sends it, for the tests that feed commands to
// the core or to the connector's handlers, and a published report decoded.
#pragma once

#include <gtest/gtest.h>
#include <pb_decode.h>
#include <pb_encode.h>
#include <stdint.h>

#include <string>

#include "tav.pb.h"

// The command of one member (Message_ats_cmd_tag for attest, Message_mes_cmd_tag for
// measure) with type 0 and the given time_ms as its command id.
inline std::string encoded_command(pb_size_t member, uint64_t time_ms) {
  Message message = Message_init_zero;
  message.time_ms = time_ms;
  message.which_data = member;
  uint8_t buf[64];
  pb_ostream_t out = pb_ostream_from_buffer(buf, sizeof buf);
  EXPECT_TRUE(pb_encode(&out, Message_fields, &message));
  return std::string(reinterpret_cast<char *>(buf), out.bytes_written);
}

// A published report decoded with nanopb; a failure is a test failure.
inline Message decoded_report(const std::string &bytes) {
  Message m = Message_init_zero;
  pb_istream_t in = pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(bytes.data()), bytes.size());
  EXPECT_TRUE(pb_decode(&in, Message_fields, &m)) << PB_GET_ERROR(&in);
  return m;
}
