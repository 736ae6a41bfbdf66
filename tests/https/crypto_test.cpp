// The module's SHA-256 and AES-256-CBC, and the Base64 decoding beside
// them, against published vectors: FIPS 180-2's SHA-256 of "abc", and the
// decryption example of the Feishu open platform's event and callback
// guide (Encrypt Key "test key", the callback "hello world").
#include <gtest/gtest.h>

#include <string>

#include "platform/base64/base64.h"
#include "platform/https/https_client.h"

namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return hex;
}

TEST(ModuleCrypto, Sha256IsFips180s) {
  EXPECT_EQ(Hex(https::Sha256("abc").value_or("")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(https::Sha256("").value_or("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ModuleCrypto, DecryptsTheOpenPlatformsExample) {
  const auto bytes = base64::Decode("P37w+VZImNgPEO1RBhJ6RtKl7n6zymIbEG1pReEzghk=");
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 32u);
  const auto key = https::Sha256("test key");
  ASSERT_TRUE(key);
  const std::string_view whole = *bytes;
  EXPECT_EQ(https::DecryptAes256Cbc(*key, whole.substr(0, 16), whole.substr(16)).value_or(""),
            "hello world");
}

TEST(ModuleCrypto, RefusesWhatDoesNotDecrypt) {
  const auto key = https::Sha256("another key");
  const auto bytes = base64::Decode("P37w+VZImNgPEO1RBhJ6RtKl7n6zymIbEG1pReEzghk=");
  const std::string_view whole = *bytes;
  struct Case {
    const char* name;
    std::string key, iv, ciphertext;
  };
  const Case cases[] = {
      // The example's last block under another key: its padding does not
      // check, as a rule for a wrong key (this key's bytes are fixed, so
      // the case is too).
      {"wrong_key", *key, std::string(whole.substr(0, 16)), std::string(whole.substr(16))},
      {"no_whole_block", *key, std::string(16, 'i'), std::string(15, 'c')},
      {"empty", *key, std::string(16, 'i'), ""},
      {"short_key", "0123456789abcdef", std::string(16, 'i'), std::string(16, 'c')},
      {"short_iv", *key, "iv", std::string(16, 'c')},
  };
  for (const Case& c : cases) {
    const auto plain = https::DecryptAes256Cbc(c.key, c.iv, c.ciphertext);
    ASSERT_FALSE(plain) << c.name;
    EXPECT_EQ(plain.error().kind, "DecryptError") << c.name;
  }
}

TEST(Base64, DecodesPaddedStandardBase64Only) {
  EXPECT_EQ(base64::Decode("").value_or("x"), "");
  EXPECT_EQ(base64::Decode("Zg==").value_or(""), "f");
  EXPECT_EQ(base64::Decode("Zm8=").value_or(""), "fo");
  EXPECT_EQ(base64::Decode("Zm9v").value_or(""), "foo");
  EXPECT_EQ(base64::Decode("+/+/").value_or(""), "\xfb\xff\xbf");
  for (const char* malformed :
       {"Zg", "Zg=", "Zg===", "Z===", "Zh==", "Zm9=", "-_-_", "Zm 9", "Zg==Zg==", "=Zm9"}) {
    EXPECT_FALSE(base64::Decode(malformed)) << malformed;
  }
}

}  // namespace
