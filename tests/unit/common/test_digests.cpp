// The DIGESTS setting: which texts name which digests, and what a bad one gives.
#include <gtest/gtest.h>

#include "tav_digests.h"

namespace {

TEST(Digests, TextsThatNameASetOfDigests) {
  struct Case {
    const char *text;
    int32_t digests;
  };
  const Case cases[] = {
      {"sha1", TAV_DIGESTS_SHA1},
      {"sha1,sha256", TAV_DIGESTS_SHA1 | TAV_DIGESTS_SHA256},
      {"sha256,sha1", TAV_DIGESTS_SHA1 | TAV_DIGESTS_SHA256},
      {" sha1 , sha256 ", TAV_DIGESTS_SHA1 | TAV_DIGESTS_SHA256},
      {"\tsha1", TAV_DIGESTS_SHA1},
      {"", TAV_DIGESTS_DEFAULT},
      {"  ", TAV_DIGESTS_DEFAULT},
  };
  for (const Case &c : cases) {
    int32_t digests = -7;
    ASSERT_EQ(tav_digests_from_text(c.text, &digests), 0) << "'" << c.text << "'";
    EXPECT_EQ(digests, c.digests) << "'" << c.text << "'";
  }
}

// SHA-1 stays in every report, so a set without it is refused like any unknown text.
TEST(Digests, TextsThatAreRefused) {
  const char *const texts[] = {"sha256", "SHA1", "sha1,", ",sha1", "sha1,,sha256", "sha1,sha1",
                               "sha1 sha256", "sha1,sha512", "sha1;sha256", "md5", "sha2",
                               "sha1,sha256,sha256", "sha12"};
  for (const char *text : texts) {
    int32_t digests = -7;
    EXPECT_EQ(tav_digests_from_text(text, &digests), -1) << "'" << text << "'";
    EXPECT_EQ(digests, -7) << "'" << text << "'";
  }
  int32_t digests = -7;
  EXPECT_EQ(tav_digests_from_text(nullptr, &digests), -1);
}

TEST(Digests, TheSetAsTextAndWhetherSha256IsKept) {
  struct Case {
    int32_t digests;
    bool sha256;
    const char *text;
  };
  const Case cases[] = {
      {-1, false, "sha1"},
      {TAV_DIGESTS_SHA1, false, "sha1"},
      {TAV_DIGESTS_SHA1 | TAV_DIGESTS_SHA256, true, "sha1,sha256"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(tav_digests_sha256(c.digests), c.sha256) << c.digests;
    EXPECT_STREQ(tav_digests_text(c.digests), c.text) << c.digests;
  }
}

}  // namespace
