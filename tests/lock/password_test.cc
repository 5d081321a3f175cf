/*
 * Pins the Argon2id password helpers to a result computed by another tool, then checks the stored
 * form that hashPassword writes and verifyPassword reads. The stored string holds a name, a salt
 * and a key but no cost settings, so changing those in the derivation would make existing hashes
 * stop matching; the fixed values here would show it.
 */
#include "lock/internal/password.h"

#include <sodium.h>

#include <gtest/gtest.h>

namespace hushgate::lock {
namespace {

std::string hex(std::string_view bin) {
  // sodium_bin2hex also writes a terminating NUL, hence the extra byte, which is dropped again
  // before returning.
  std::string out(bin.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                 bin.size());
  out.pop_back();
  return out;
}

// Expected values from the reference implementation's command-line tool (Debian argon2):
//   echo -n "correct horse" | argon2 saltsaltsaltsalt -id -t 3 -m 16 -p 2 -l 32
constexpr std::string_view kKey =
    "cfb7fbdad30f18ccd5f477540d965e58e4186ad4a7e9d6068fb009853374c21e";
// The stored form for the same password; lock_test.cc holds an identical copy, so the two must
// change together.
constexpr std::string_view kEncoded =
    "argon2id$c2FsdHNhbHRzYWx0c2FsdA$z7f72tMPGMzV9HdUDZZeWOQYatSn6dYGj7AJhTN0wh4";

TEST(Password, DerivationMatchesTheReferenceTool) {
  auto key = deriveKey("correct horse", "saltsaltsaltsalt", 32);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(hex(*key), kKey);
  EXPECT_TRUE(verifyPassword(kEncoded, "correct horse"));
  EXPECT_FALSE(verifyPassword(kEncoded, "correct horsE"));
}

TEST(Password, AFreshHashVerifiesOnlyItsPassword) {
  auto a = hashPassword("partner secret");
  auto b = hashPassword("partner secret");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // "argon2id$" + 22 salt characters + "$" + 43 key characters.
  EXPECT_EQ(a->size(), 9 + 22 + 1 + 43);
  EXPECT_TRUE(a->starts_with("argon2id$"));
  EXPECT_NE(*a, *b);  // random salt
  EXPECT_TRUE(verifyPassword(*a, "partner secret"));
  EXPECT_FALSE(verifyPassword(*a, "partner secreT"));
  EXPECT_FALSE(verifyPassword(*a, ""));
}

// The right password is used throughout, so a rejection can come just from the form of the stored
// string.
TEST(Password, UnreadableStoredHashRejectsEveryPassword) {
  // Joined correctly, these parts give kEncoded, so most rows below differ from a working hash in
  // one detail: a missing or empty part, another name, an extra separator, padding, or a character
  // outside the alphabet.
  constexpr std::string_view salt = "c2FsdHNhbHRzYWx0c2FsdA";
  constexpr std::string_view key = "z7f72tMPGMzV9HdUDZZeWOQYatSn6dYGj7AJhTN0wh4";
  const std::string cases[] = {
      "",
      std::string("argon2id$") + std::string(salt),
      std::string("argon2i$") + std::string(salt) + "$" + std::string(key),
      std::string("argon2id$") + std::string(salt) + "$" + std::string(key) + "$",
      std::string("argon2id$") + std::string(salt) + "==$" + std::string(key),
      std::string("argon2id$") + std::string(salt) + "$" + std::string(key) + "=",
      std::string("argon2id$c2Fs*HNhbHRzYWx0c2FsdA$") + std::string(key),
      std::string("argon2id$") + std::string(salt) + "$",
      std::string("argon2id$$") + std::string(key),
  };
  for (const std::string& stored : cases) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(verifyPassword(stored, "correct horse"));
  }
}

}  // namespace
}  // namespace hushgate::lock
