/*
 * Writes binary, text and number values to the real registry under one test key, reads them back,
 * and checks deletion and access rights.
 */
#include <string>

#include <gtest/gtest.h>

#include "os/registry.h"

namespace hushgate::os {
namespace {

constexpr std::string_view kKey = "SOFTWARE\\HushgateTest\\Registry";

class RegistryWin32 : public testing::Test {
 protected:
  // Deletes the parent, since deleting kKey alone would leave HushgateTest behind.
  void TearDown() override { (void)reg_->DeleteKey("SOFTWARE\\HushgateTest"); }
  std::unique_ptr<Registry> reg_ = NewRegistry();
};

TEST_F(RegistryWin32, KeysAndValuesRoundTrip) {
  ASSERT_TRUE(reg_->CreateKey(kKey));
  ASSERT_TRUE(reg_->OpenKey(kKey));
  // The length is given because the data starts with a zero byte, where a C string would end: 3
  // escaped bytes, 4 letters and a last zero make 8.
  const std::string binary("\x00\x01\xFFzero\x00", 8);
  ASSERT_TRUE(reg_->SetBinary(kKey, "bin", binary));
  ASSERT_TRUE(reg_->SetString(kKey, "text", "gr\xC3\xBC\xC3\x9F"));
  ASSERT_TRUE(reg_->SetDWord(kKey, "num", 0xDEADBEEF));
  EXPECT_EQ(reg_->GetBinary(kKey, "BIN").value(), binary);  // names ignore case
  EXPECT_EQ(reg_->GetString(kKey, "text").value(), "gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(reg_->GetDWord(kKey, "num").value(), 0xDEADBEEFu);
  EXPECT_FALSE(reg_->GetBinary(kKey, "text"));  // wrong type
  EXPECT_TRUE(reg_->Flush(kKey));

  ASSERT_TRUE(reg_->DeleteValue(kKey, "bin"));
  auto gone = reg_->GetBinary(kKey, "bin");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound)) << gone.error().Text();

  ASSERT_TRUE(reg_->DeleteKey(kKey));
  auto open = reg_->OpenKey(kKey);
  ASSERT_FALSE(open);
  EXPECT_TRUE(base::Is(open.error(), ErrNotFound)) << open.error().Text();
  // Writing a value must not bring the deleted key back.
  EXPECT_TRUE(base::Is(reg_->SetBinary(kKey, "x", "y").error(), ErrNotFound));
}

TEST_F(RegistryWin32, AppliesASecurityDescriptor) {
  ASSERT_TRUE(reg_->CreateKey(kKey));
  // Sets the owner to administrators (BA) and a protected list (P) that inherits nothing; it gives
  // BA and SYSTEM (SY) full access, passed on to subkeys (CI).
  const base::Status st = reg_->ApplySDDL(kKey, "O:BAD:P(A;CI;KA;;;BA)(A;CI;KA;;;SY)");
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(reg_->ApplySDDL(kKey, "not a descriptor"));
}

}  // namespace
}  // namespace hushgate::os
