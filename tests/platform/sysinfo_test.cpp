// The description of the machine: fields in their order, joined by ", ".
#include "platform/kvplat_sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

// The fields follow a fixed order and are joined only where requested, so a single field has no
// comma. The expected texts tie this test to 64-bit little-endian Linux.
TEST(PlatformSysinfo, FieldsComeInTheOrderOfTheirBits) {
  EXPECT_EQ(kvplat::system_info_text(0), "");
  EXPECT_EQ(kvplat::system_info_text(kvplat::kInfoName), "Linux");
  EXPECT_EQ(kvplat::system_info_text(kvplat::kInfoArch | kvplat::kInfoName), "Linux, 64bit");
  EXPECT_EQ(kvplat::system_info_text(kvplat::kInfoEndian), "little-endian");
  EXPECT_EQ(kvplat::system_info_text(kvplat::kInfoPid), std::to_string(getpid()));
}

TEST(PlatformSysinfo, NumbersHaveTheirForms) {
  // regex_match must cover the whole text, so an extra or missing field fails. The sixth of the
  // nine fields may be empty, but its commas must still be there.
  const std::string all = kvplat::system_info_text(0x80ff);
  EXPECT_TRUE(std::regex_match(all, std::regex("Linux, [0-9]+\\.[0-9]+, Build [0-9]+, [^,]+, 64bit, [^,]*, "
                                               "[0-9]+MB, little-endian, [0-9]+")))
      << all;
}
