#include "base/sha256.h"

#include <gtest/gtest.h>

namespace hushgate::base {
namespace {

TEST(SHA256Hex, GivesTheStandardDigestsInLowerCaseHex) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SHA256, PiecesGiveTheDigestOfTheWhole) {
  SHA256 h;
  h.Add("a");
  h.Add("");
  h.Add("bc");
  EXPECT_EQ(h.Hex(), SHA256Hex("abc"));
}

}  // namespace
}  // namespace hushgate::base
