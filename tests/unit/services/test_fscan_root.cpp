// The file scan over a device image below a root directory: the same items as a direct
// walk of the image's directories, under the device's own paths.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fscan_test_util.h"
#include "fscan_walk.h"
#include "log_capture.h"
#include "service_fscan.h"

namespace {

class FscanRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.ok());
    fresh_walk();
    image_ = fx_.path("image");
    std::string elf = std::string("\x7f" "ELF", 4) + std::string(60, 'e');
    ASSERT_TRUE(fx_.file("image/usr/lib/libx.so", elf, 0755));
    ASSERT_TRUE(fx_.file("image/usr/lib/sub/mod.ko", elf + "k"));
    ASSERT_TRUE(fx_.file("image/usr/bin/tool", elf + "tool", 0755));
    ASSERT_TRUE(fx_.file("image/usr/bin/empty", ""));
    ASSERT_TRUE(fx_.file("image/system/bin/setup.sh", "#!/bin/sh\n", 0700));
    ASSERT_TRUE(fx_.file("image/etc/inittab", "id:3:initdefault:\n"));
    ASSERT_TRUE(fx_.file("image/etc/init.d/rc", "rc"));
    ASSERT_EQ(symlink("rc", fx_.path("image/etc/init.d/rc-link").c_str()), 0);
    // Relative links, as a merged-/usr image has them: followed as protected paths.
    ASSERT_EQ(symlink("usr/lib", fx_.path("image/lib").c_str()), 0);
    ASSERT_EQ(symlink("usr/bin", fx_.path("image/bin").c_str()), 0);
  }

  // The image's protected paths as directories of this machine.
  std::vector<std::string> direct_table() const {
    std::vector<std::string> table;
    for (const char *p : g_protected_paths) table.push_back(image_ + p);
    return table;
  }

  // The items with the image's directory taken off the front of each path.
  std::vector<AttestItem> as_device_items(std::vector<AttestItem> items) const {
    for (AttestItem &i : items) {
      if (i.path.empty()) continue;
      EXPECT_EQ(i.path.compare(0, image_.size(), image_), 0) << i.path;
      i.path.erase(0, image_.size());
    }
    return items;
  }

  FixtureDir fx_;
  std::string image_;
};

TEST_F(FscanRoot, SameItemsAsTheDirectWalkUnderDevicePaths) {
  std::vector<AttestItem> direct;
  std::vector<WalkStep> direct_steps;
  {
    ProtectedPaths table(direct_table());
    direct = as_device_items(attest_all());
    direct_steps = walk_all();
  }
  ASSERT_GE(direct.size(), 8u);  // seven files (the empty one too) and the closing item

  LogCapture log;
  WalkRoot root(image_ + "/");
  log.clear();  // a kernel without openat2 has the root named in a line of its own
  const std::vector<AttestItem> rooted = attest_all();
  EXPECT_EQ(rooted, direct);
  EXPECT_EQ(rooted.front().path, "/lib/libx.so");
  EXPECT_EQ(rooted.front().attribute, "mode:100755|size:64|type:1");

  // The status words of the walk agree too, not only the items.
  std::vector<WalkStep> steps = walk_all();
  for (WalkStep &s : direct_steps)
    if (!s.path.empty()) s.path.erase(0, image_.size());
  EXPECT_EQ(steps, direct_steps);

  // Every line names the device's paths, none the image's directory.
  EXPECT_TRUE(log.has("scan protected path: /lib, sub dirs: 2")) << log.text();
  EXPECT_TRUE(log.has("dir /lib64 is not exist.")) << log.text();
  const AttestItem empty = {2, "/usr/bin/empty", "mode:100644|size:0|type:0", openssl_sha1_hex("")};
  EXPECT_NE(std::find(rooted.begin(), rooted.end(), empty), rooted.end());
  EXPECT_EQ(log.text().find(image_), std::string::npos) << log.text();
}

TEST_F(FscanRoot, LinksResolveInsideTheRoot) {
  // An absolute link names a path of the device; ".." at the device's "/" stays there.
  ASSERT_EQ(symlink("/usr/bin", fx_.path("image/sbin").c_str()), 0);
  ASSERT_TRUE(fx_.file("outside/secret", "not the image's"));
  ASSERT_EQ(symlink("../outside", fx_.path("image/lib64").c_str()), 0);
  ASSERT_EQ(symlink("/etc/init.d/rc", fx_.path("image/etc/inittab-link").c_str()), 0);
  ProtectedPaths table({"/sbin", "/lib64", "/etc/inittab-link"});
  LogCapture log;
  WalkRoot root(image_);
  if (log.text().find(": no openat2 (") != std::string::npos)
    GTEST_SKIP() << "this kernel has no openat2: links cannot be resolved inside the root";
  const std::vector<AttestItem> items = attest_all();
  std::vector<std::string> paths;
  for (const AttestItem &i : items) paths.push_back(i.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/sbin/empty", "/sbin/tool", "/etc/inittab-link", ""}));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[2].sum, openssl_sha1_hex("rc"));
  EXPECT_TRUE(log.has("dir /lib64 is not exist.")) << log.text();
}

TEST_F(FscanRoot, RootThatCannotBeOpenedFailsTheWalkUntilCleared) {
  ProtectedPaths table({fx_.path("image/etc/init.d")});
  LogCapture log;
  fscan_set_root(fx_.path("missing").c_str());
  EXPECT_TRUE(log.has("file scan root " + fx_.path("missing") +
                      " cannot be opened: No such file or directory"))
      << log.text();
  EXPECT_EQ(walk_all(), (std::vector<WalkStep>{{-1, ""}}));
  for (const char *none : {static_cast<const char *>(nullptr), ""}) {
    fscan_set_root(fx_.path("missing").c_str());
    fscan_set_root(none);
    EXPECT_EQ(walk_paths(walk_all()), (std::vector<std::string>{fx_.path("image/etc/init.d/rc")}));
  }
}

}  // namespace
