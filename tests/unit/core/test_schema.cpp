// The message schema as compiled for nanopb: proto3 encoding of the header and members,
// the string limits on decoding (terminator included), unknown fields, and agreement with
// the schema's own decoder.
#include <gtest/gtest.h>
#include <pb_decode.h>
#include <string.h>

#include <string>

#include "core_test_util.h"
#include "tav.pb.h"

namespace {

// The zero fill leaves no member selected and the strings empty, so a test sets just the fields it
// wants on the wire; proto3 leaves zero-valued fields out.
Message zeroed() {
  Message m;
  memset(&m, 0, sizeof m);
  return m;
}

TEST(Schema, AttestCommandOfTypeZeroIsTheHeaderAndAnEmptyMember) {
  Message m = zeroed();
  m.domain = 1;
  m.code = 1;
  m.time_ms = 300;
  m.which_data = Message_ats_cmd_tag;
  const std::string bytes = nanopb_encode(m);
  // Each key byte is field number times 8 plus wire type: 08 01 is field 1, 10 01 field 2, 18
  // field 3. The time 300 is 2 * 128 + 44, written low seven bits first as ac 02. 2a 00 is field 5
  // with length 0: the chosen member is written even when it is empty, otherwise the receiver
  // could not tell which command it got.
  EXPECT_EQ(plain_hex(bytes), "08011001" "18ac02" "2a00");

  Message back;
  ASSERT_TRUE(nanopb_decode(bytes, &back));
  EXPECT_EQ(back.which_data, Message_ats_cmd_tag);
  EXPECT_EQ(back.data.ats_cmd.type, 0u);
  EXPECT_EQ(back.time_ms, 300u);
  EXPECT_EQ(protoc_decode(bytes), "domain: 1\ncode: 1\ntime_ms: 300\nats_cmd {\n}\n");
}

TEST(Schema, ZeroNumbersAndEmptyStringsAreNotWritten) {
  Message m = zeroed();
  m.domain = 1;
  m.which_data = Message_dev_inf_tag;
  strcpy(m.data.dev_inf.version, "v");
  const std::string bytes = nanopb_encode(m);
  // 22 03 opens field 4 with three bytes, which are field 1 (0a) of length 1 holding "v" (76). The
  // zero code and time and the two empty strings leave no bytes.
  EXPECT_EQ(plain_hex(bytes), "0801" "2203" "0a0176");
}

// Every member with every field set, as both sides read it.
TEST(Schema, EveryMemberReadsTheSameWithTheSchemasOwnDecoder) {
  // `fill` selects a member and sets its fields in a zeroed message. `text` is the schema
  // decoder's output for that member alone; the loop puts the header lines in front of it.
  struct Case {
    const char *name;
    void (*fill)(Message *);
    const char *text;
  };
  const Case cases[] = {
      {"dev_inf",
       [](Message *m) {
         m->which_data = Message_dev_inf_tag;
         strcpy(m->data.dev_inf.version, "v1");
         strcpy(m->data.dev_inf.device, "d1");
         strcpy(m->data.dev_inf.state, "s1");
       },
       "dev_inf {\n  version: \"v1\"\n  device: \"d1\"\n  state: \"s1\"\n}\n"},
      {"ats_cmd", [](Message *m) { m->which_data = Message_ats_cmd_tag; m->data.ats_cmd.type = 4; },
       "ats_cmd {\n  type: 4\n}\n"},
      {"ats_end",
       [](Message *m) {
         m->which_data = Message_ats_end_tag;
         // The largest 64-bit and 32-bit unsigned values, so a field that is narrower or signed on
         // either side shows up as a different number.
         m->data.ats_end.cmd = 18446744073709551615ull;
         m->data.ats_end.total = 4294967295u;
         strcpy(m->data.ats_end.sum, "file:x");
       },
       "ats_end {\n  cmd: 18446744073709551615\n  total: 4294967295\n  sum: \"file:x\"\n}\n"},
      {"ats_fil",
       [](Message *m) {
         m->which_data = Message_ats_fil_tag;
         m->data.ats_fil.cmd = 7;
         strcpy(m->data.ats_fil.path, "/p");
         strcpy(m->data.ats_fil.attribute, "a");
         strcpy(m->data.ats_fil.sum, "s");
       },
       "ats_fil {\n  cmd: 7\n  path: \"/p\"\n  attribute: \"a\"\n  sum: \"s\"\n}\n"},
      {"mes_cmd", [](Message *m) { m->which_data = Message_mes_cmd_tag; m->data.mes_cmd.type = 2; },
       "mes_cmd {\n  type: 2\n}\n"},
      {"mes_end",
       [](Message *m) {
         m->which_data = Message_mes_end_tag;
         m->data.mes_end.cmd = 8;
         m->data.mes_end.total = 1;
       },
       "mes_end {\n  cmd: 8\n  total: 1\n}\n"},
      {"mes_fil",
       [](Message *m) {
         m->which_data = Message_mes_fil_tag;
         m->data.mes_fil.cmd = 9;
         strcpy(m->data.mes_fil.sum, "s");
         strcpy(m->data.mes_fil.mac, "m");
       },
       "mes_fil {\n  cmd: 9\n  sum: \"s\"\n  mac: \"m\"\n}\n"},
  };
  for (const Case &c : cases) {
    Message m = zeroed();
    m.domain = 1;
    m.code = 2;
    // Needs more than 32 bits, so a time cut to 32 bits would not read back the same.
    m.time_ms = 1700000000123ull;
    c.fill(&m);
    const std::string bytes = nanopb_encode(m);
    ASSERT_FALSE(bytes.empty()) << c.name;
    EXPECT_EQ(protoc_decode(bytes),
              std::string("domain: 1\ncode: 2\ntime_ms: 1700000000123\n") + c.text) << c.name;
    Message back;
    ASSERT_TRUE(nanopb_decode(bytes, &back)) << c.name;
    // Encoding again and comparing bytes avoids comparing structs, whose padding and unused string
    // and union bytes carry no meaning.
    EXPECT_EQ(nanopb_encode(back), bytes) << c.name;
  }
}

// A string field holds at most its limit minus one characters.
TEST(Schema, StringsLongerThanTheirFieldDoNotDecode) {
  // `member` is the field number in Message, `field` the number inside that member, and `limit`
  // the size of the string buffer with its terminator.
  struct Case {
    int member;
    int field;
    size_t limit;
  };
  const Case cases[] = {
      {4, 1, 96},  {4, 2, 96},  {4, 3, 1024}, {6, 3, 96},  {7, 2, 1024},
      {7, 3, 96},  {7, 4, 96},  {13, 2, 96},  {13, 3, 96},
  };
  for (const Case &c : cases) {
    // Both sides of the edge: for a limit of 96, 95 characters decode and 96 do not, since the
    // terminator needs the last byte.
    for (size_t len : {c.limit - 1, c.limit}) {
      const std::string text(len, 'x');
      // The wire bytes are put together by hand because a Message cannot hold the overlong string
      // that has to be decoded.
      const std::string bytes = pb_varint_field(1, 1) + pb_bytes_field(c.member, pb_bytes_field(c.field, text));
      Message m;
      memset(&m, 0, sizeof m);
      // Calls pb_decode directly to keep the stream, which holds the reason for a failure.
      pb_istream_t stream =
          pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(bytes.data()), bytes.size());
      bool ok = pb_decode(&stream, Message_fields, &m);
      EXPECT_EQ(ok, len < c.limit) << c.member << "." << c.field << " length " << len;
      if (!ok) {
        // Checking the reason as well keeps a malformed test input from passing as the wanted
        // refusal.
        EXPECT_STREQ(PB_GET_ERROR(&stream), "string overflow");
      } else {
        EXPECT_EQ(m.which_data, c.member);
      }
    }
  }
}

TEST(Schema, UnknownFieldsAreSkipped) {
  // The unknown fields cover three wire types: varint (8), length-delimited (9) and fixed 32-bit,
  // whose key 0x55 is field 10 with type 5 and four bytes after it. Known field 3 and member 5
  // follow them, so they decode only if each skip ends at the right byte. The member itself
  // carries unknown fields 2 and 3.
  const std::string bytes = pb_varint_field(1, 3) + pb_varint_field(8, 1) +
                            pb_bytes_field(9, "nine") + std::string("\x55\x01\x02\x03\x04", 5) +
                            pb_varint_field(3, 77) +
                            pb_bytes_field(5, pb_varint_field(2, 5) + pb_bytes_field(3, "zz"));
  Message m;
  ASSERT_TRUE(nanopb_decode(bytes, &m));
  EXPECT_EQ(m.domain, 3u);
  EXPECT_EQ(m.time_ms, 77u);
  EXPECT_EQ(m.which_data, Message_ats_cmd_tag);
  // The member held nothing but unknown fields, so its type keeps the default.
  EXPECT_EQ(m.data.ats_cmd.type, 0u);
}

}  // namespace
