// The message schema as compiled for nanopb: proto3 encoding of the header and members,
// the string limits on decoding (terminator included), unknown fields, agreement with the
// schema's own decoder, and reports with the SHA-256 fields read by decoders built from
// the schema as it was before them.
#include <gtest/gtest.h>
#include <pb_decode.h>
#include <pb_encode.h>
#include <string.h>

#include <string>

#include "core_test_util.h"
#include "tav.pb.h"
#include "tav_sha1_only.pb.h"

namespace {

// Builds messages in memory, encodes them with nanopb and compares the bytes or their protoc text
// with written-out expectations, then decodes them again to see that nothing changed. Tests that
// need input the encoder would not produce, such as strings too long or unknown fields, put the
// bytes together by hand from varint and length-delimited pieces. The SHA-256 tests share one
// table of reports and pass each through decoders of two schemas, the present one and one that
// knows only SHA-1. Messages to be encoded start zeroed, since a member is selected by which_data
// and stale bytes would otherwise be encoded as field values.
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
  // Worked out by hand: 08 01 and 10 01 are fields 1 and 2 with value 1. 18 is field 3, and ac 02
  // is 300 as a varint (0x2c + 2 * 128). 2a is field 5, length-delimited, with length 0: type is
  // zero and so not written, but the member itself still is, or the reader could not tell which
  // command was sent.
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
  // code and time_ms are zero and leave no bytes. 22 03 opens field 4 with three bytes, which are
  // field 1, length 1, 'v' (0a 01 76); the empty device and state add nothing to the length.
  EXPECT_EQ(plain_hex(bytes), "0801" "2203" "0a0176");
}

// Every member with every field set, as both sides read it.
TEST(Schema, EveryMemberReadsTheSameWithTheSchemasOwnDecoder) {
  // One member to test: fill selects it and sets its fields on a message whose header is already
  // set, and text is the protoc output expected after the header lines.
  struct Case {
    const char *name;
    void (*fill)(Message *);
    const char *text;
  };
  // The texts list fields in the order of their numbers, and fields left at zero or empty must not
  // appear in them, because proto3 does not write them.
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
         // The largest 64-bit and 32-bit values, so that a field narrowed or read as signed on
         // either side shows up in the text.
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
      {"ats_end with SHA-256",
       [](Message *m) {
         m->which_data = Message_ats_end_tag;
         m->data.ats_end.total = 2;
         strcpy(m->data.ats_end.sum, "file:x");
         strcpy(m->data.ats_end.sum256, "file:y");
       },
       "ats_end {\n  total: 2\n  sum: \"file:x\"\n  sum256: \"file:y\"\n}\n"},
      {"ats_fil with SHA-256",
       [](Message *m) {
         m->which_data = Message_ats_fil_tag;
         m->data.ats_fil.cmd = 7;
         strcpy(m->data.ats_fil.path, "/p");
         strcpy(m->data.ats_fil.sum, "s");
         strcpy(m->data.ats_fil.sum256, "t");
       },
       "ats_fil {\n  cmd: 7\n  path: \"/p\"\n  sum: \"s\"\n  sum256: \"t\"\n}\n"},
      {"mes_fil with SHA-256",
       [](Message *m) {
         m->which_data = Message_mes_fil_tag;
         m->data.mes_fil.cmd = 9;
         strcpy(m->data.mes_fil.sum, "s");
         strcpy(m->data.mes_fil.mac, "m");
         strcpy(m->data.mes_fil.sum256, "t");
         strcpy(m->data.mes_fil.mac256, "n");
       },
       "mes_fil {\n  cmd: 9\n  sum: \"s\"\n  mac: \"m\"\n  sum256: \"t\"\n  mac256: \"n\"\n}\n"},
  };
  for (const Case &c : cases) {
    Message m = zeroed();
    m.domain = 1;
    m.code = 2;
    m.time_ms = 1700000000123ull;
    c.fill(&m);
    const std::string bytes = nanopb_encode(m);
    // With domain set to 1 a good encoding has at least two bytes, so an empty one is a failed
    // encoding and the comparisons below would say nothing.
    ASSERT_FALSE(bytes.empty()) << c.name;
    EXPECT_EQ(protoc_decode(bytes),
              std::string("domain: 1\ncode: 2\ntime_ms: 1700000000123\n") + c.text) << c.name;
    Message back;
    ASSERT_TRUE(nanopb_decode(bytes, &back)) << c.name;
    // Encoding the decoded message again compares all encoded fields at once, without a list of
    // them per member.
    EXPECT_EQ(nanopb_encode(back), bytes) << c.name;
  }
}

// A string field holds at most its limit minus one characters.
TEST(Schema, StringsLongerThanTheirFieldDoNotDecode) {
  // member is the field number of the member in Message, field the number of the string inside it,
  // and limit the size of its buffer with the terminator counted.
  struct Case {
    int member;
    int field;
    size_t limit;
  };
  const Case cases[] = {
      {4, 1, 96},  {4, 2, 96},  {4, 3, 1024}, {6, 3, 96},  {7, 2, 1024},
      {7, 3, 96},  {7, 4, 96},  {13, 2, 96},  {13, 3, 96},
      // The SHA-256 fields hold their 64 digits ("file:" and 64 in the end report).
      {6, 4, 70},  {7, 5, 65},  {13, 4, 65},  {13, 5, 65},
  };
  for (const Case &c : cases) {
    // Both sides of the boundary: for a limit of 96, 95 characters and the terminator fill the
    // buffer and decode, while 96 characters would need 97 bytes and must be refused.
    for (size_t len : {c.limit - 1, c.limit}) {
      const std::string text(len, 'x');
      // Built by hand because a Message has no room for the overlong string, so the encoder could
      // not be given it.
      const std::string bytes = pb_varint_field(1, 1) + pb_bytes_field(c.member, pb_bytes_field(c.field, text));
      Message m;
      memset(&m, 0, sizeof m);
      // Calls nanopb directly to keep the stream, whose error text tells a refusal for length from
      // any other decoding failure.
      pb_istream_t stream =
          pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(bytes.data()), bytes.size());
      bool ok = pb_decode(&stream, Message_fields, &m);
      EXPECT_EQ(ok, len < c.limit) << c.member << "." << c.field << " length " << len;
      if (!ok) {
        EXPECT_STREQ(PB_GET_ERROR(&stream), "string overflow");
      } else {
        EXPECT_EQ(m.which_data, c.member);
      }
    }
  }
}

TEST(Schema, UnknownFieldsAreSkipped) {
  // Unknown fields of three wire types stand before time_ms: varints, a length-delimited one, and
  // a four-byte fixed one (0x55 is field 10, wire type 5). time_ms reads as 77 only if each was
  // skipped by its exact length.
  const std::string bytes = pb_varint_field(1, 3) + pb_varint_field(8, 1) +
                            pb_bytes_field(9, "nine") + std::string("\x55\x01\x02\x03\x04", 5) +
                            pb_varint_field(3, 77) +
                            pb_bytes_field(5, pb_varint_field(15, 5) + pb_bytes_field(16, "zz"));
  Message m;
  ASSERT_TRUE(nanopb_decode(bytes, &m));
  EXPECT_EQ(m.domain, 3u);
  EXPECT_EQ(m.time_ms, 77u);
  EXPECT_EQ(m.which_data, Message_ats_cmd_tag);
  // The member held only unknown fields (15 and 16), yet it is selected and its type stays at the
  // default.
  EXPECT_EQ(m.data.ats_cmd.type, 0u);
}

// ---- Reports with the SHA-256 fields, read by the schema as it was before them ----------

const char kSha1Hex[] = "a9993e354705815aba3e26717860c25c9cd0d89d";
// 64 digits and the terminator take exactly the 65 bytes of the sum256 and mac256 fields it is
// copied into, so a longer constant would overrun them in strcpy.
const char kSha256Hex[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The expected text is split so that two tests can share it. known opens the member's block and
// leaves it open, while skipped lists the new fields by number and closes it. With the new fields
// present the text is known + skipped; without them it is known + "}\n".
struct Sha256Report {
  const char *name;
  void (*fill)(Message *);
  const char *known;    // what a decoder of the old schema reads
  const char *skipped;  // and what it does not know, as protoc shows unknown fields
};

const Sha256Report kSha256Reports[] = {
    {"ats_fil",
     [](Message *m) {
       m->which_data = Message_ats_fil_tag;
       m->data.ats_fil.cmd = 7;
       strcpy(m->data.ats_fil.path, "/system/bin/sh");
       strcpy(m->data.ats_fil.attribute, "mode:100755|size:3|type:2");
       strcpy(m->data.ats_fil.sum, kSha1Hex);
       strcpy(m->data.ats_fil.sum256, kSha256Hex);
     },
     "ats_fil {\n  cmd: 7\n  path: \"/system/bin/sh\"\n  attribute: \"mode:100755|size:3|type:2\"\n"
     "  sum: \"a9993e354705815aba3e26717860c25c9cd0d89d\"\n",
     "  5: \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\n}\n"},
    {"ats_end",
     [](Message *m) {
       m->which_data = Message_ats_end_tag;
       m->data.ats_end.cmd = 7;
       m->data.ats_end.total = 2;
       strcpy(m->data.ats_end.sum, "file:a9993e354705815aba3e26717860c25c9cd0d89d");
       // "file:" and 64 digits are 69 characters, which with the terminator fill the 70 bytes of
       // this field.
       strcpy(m->data.ats_end.sum256,
              "file:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
     },
     "ats_end {\n  cmd: 7\n  total: 2\n  sum: \"file:a9993e354705815aba3e26717860c25c9cd0d89d\"\n",
     "  4: \"file:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\n}\n"},
    {"mes_fil",
     [](Message *m) {
       m->which_data = Message_mes_fil_tag;
       m->data.mes_fil.cmd = 9;
       strcpy(m->data.mes_fil.sum, kSha1Hex);
       strcpy(m->data.mes_fil.mac, kSha1Hex);
       strcpy(m->data.mes_fil.sum256, kSha256Hex);
       strcpy(m->data.mes_fil.mac256, kSha256Hex);
     },
     "mes_fil {\n  cmd: 9\n  sum: \"a9993e354705815aba3e26717860c25c9cd0d89d\"\n"
     "  mac: \"a9993e354705815aba3e26717860c25c9cd0d89d\"\n",
     "  4: \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\n"
     "  5: \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\n}\n"},
};

// Gives the reports one common header and lets fill add the member. The values must agree with
// kHeaderText, which stands in front of the expected texts.
Message sha256_report(const Sha256Report &c) {
  Message m = zeroed();
  m.domain = 1;
  m.code = 1;
  m.time_ms = 1700000000123ull;
  c.fill(&m);
  return m;
}

// The same report without its SHA-256 fields: what a SHA-1-only daemon sends.
Message without_sha256(Message m) {
  memset(m.data.ats_fil.sum256, 0, sizeof m.data.ats_fil.sum256);
  if (m.which_data == Message_ats_end_tag) memset(m.data.ats_end.sum256, 0, sizeof m.data.ats_end.sum256);
  if (m.which_data == Message_mes_fil_tag) {
    memset(m.data.mes_fil.sum256, 0, sizeof m.data.mes_fil.sum256);
    memset(m.data.mes_fil.mac256, 0, sizeof m.data.mes_fil.mac256);
  }
  // m came in by value, so the caller's report keeps its SHA-256 fields. Zeroing is enough to
  // remove them, as an empty string is not written.
  return m;
}

const std::string kHeaderText = "domain: 1\ncode: 1\ntime_ms: 1700000000123\n";

// protoc over the old schema reads every field it knows and shows the new ones as fields it
// does not know; over the new schema it names them.
TEST(SchemaSha256, TheOldSchemasOwnDecoderReadsTheKnownFieldsAndSkipsTheRest) {
  for (const Sha256Report &c : kSha256Reports) {
    const std::string bytes = nanopb_encode(sha256_report(c));
    ASSERT_FALSE(bytes.empty()) << c.name;
    // The old schema has no names for the new fields, so protoc prints them by number. This also
    // shows that they took numbers the old schema did not use.
    EXPECT_EQ(protoc_decode_with(bytes, TAV_TEST_SHA1_ONLY_PROTO_FILE, "sha1_only.Message"),
              kHeaderText + c.known + c.skipped)
        << c.name;
    const std::string text = protoc_decode(bytes);
    // Only the name is looked for: under the present schema sum256 appears as a named field in all
    // three reports.
    EXPECT_NE(text.find("sum256: \""), std::string::npos) << c.name << ": " << text;
  }
}

// nanopb built from the old schema: the report decodes, the SHA-1 fields read as the new
// decoder reads them, and re-encoded it is the report a SHA-1-only daemon sends.
TEST(SchemaSha256, TheOldSchemasNanopbDecoderReadsTheReportAsBefore) {
  for (const Sha256Report &c : kSha256Reports) {
    const Message m = sha256_report(c);
    const std::string bytes = nanopb_encode(m);
    sha1_only_Message old;
    memset(&old, 0, sizeof old);
    pb_istream_t in = pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(bytes.data()), bytes.size());
    ASSERT_TRUE(pb_decode(&in, sha1_only_Message_fields, &old)) << c.name << ": " << PB_GET_ERROR(&in);
    // Has to stop the test on a mismatch, since the switch below reads the union member that
    // which_data names.
    ASSERT_EQ(old.which_data, m.which_data) << c.name;
    switch (m.which_data) {
      case Message_ats_fil_tag:
        EXPECT_STREQ(old.data.ats_fil.path, m.data.ats_fil.path);
        EXPECT_STREQ(old.data.ats_fil.attribute, m.data.ats_fil.attribute);
        EXPECT_STREQ(old.data.ats_fil.sum, m.data.ats_fil.sum);
        break;
      case Message_ats_end_tag:
        EXPECT_EQ(old.data.ats_end.total, m.data.ats_end.total);
        EXPECT_STREQ(old.data.ats_end.sum, m.data.ats_end.sum);
        break;
      // The table holds three kinds of report, so what remains here is mes_fil. A new kind in the
      // table needs its own case.
      default:
        EXPECT_STREQ(old.data.mes_fil.sum, m.data.mes_fil.sum);
        EXPECT_STREQ(old.data.mes_fil.mac, m.data.mes_fil.mac);
    }
    uint8_t out[2048];
    pb_ostream_t os = pb_ostream_from_buffer(out, sizeof out);
    // nanopb does not keep unknown fields, so the re-encoded report has lost the SHA-256 values.
    // The comparison below also covers cmd and the header, which the switch does not check.
    ASSERT_TRUE(pb_encode(&os, sha1_only_Message_fields, &old)) << c.name;
    EXPECT_EQ(plain_hex(std::string(reinterpret_cast<char *>(out), os.bytes_written)),
              plain_hex(nanopb_encode(without_sha256(m))))
        << c.name;
  }
}

// A report without the SHA-256 fields is byte for byte the old schema's encoding of it.
TEST(SchemaSha256, WithoutTheNewFieldsAReportIsTheOldSchemasEncoding) {
  for (const Sha256Report &c : kSha256Reports) {
    const std::string bytes = nanopb_encode(without_sha256(sha256_report(c)));
    // No numbered lines may follow the known fields: a SHA-256 field written although empty would
    // show up here as unknown.
    EXPECT_EQ(protoc_decode_with(bytes, TAV_TEST_SHA1_ONLY_PROTO_FILE, "sha1_only.Message"),
              kHeaderText + c.known + "}\n")
        << c.name;
  }
}

}  // namespace
