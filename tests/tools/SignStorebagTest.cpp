#include "tools/storebag/SignStorebag.h"

#include "platform/Crypto.h"
#include "platform/PropertyList.h"

#include <gtest/gtest.h>

namespace quorvane::tools {
namespace {

TEST(SignStorebag, TheSignatureCoversTheDecodedBagAndVerifiesWithTheDerKeyAlone) {
    const auto key = SigningKey::generate();
    ASSERT_NE(key, nullptr);
    const Dictionary bag{{"version", "1"}, {"release", Dictionary{{"httppost", Dictionary{{"a", 1}}}}}};
    const auto signedBag = signStorebag(bag, *key);
    ASSERT_TRUE(signedBag);

    const auto envelope = platform::parsePropertyList(*signedBag);
    ASSERT_TRUE(std::holds_alternative<Value>(envelope));
    const Dictionary* root = std::get<Value>(envelope).dictionary();
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->string("bag"), nullptr);
    ASSERT_NE(root->string("signature"), nullptr);
    auto bytes = platform::base64Decode(*root->string("bag"));
    const auto signature = platform::base64Decode(*root->string("signature"));
    ASSERT_TRUE(bytes && signature);

    const auto publicKey = platform::RsaPublicKey::initWithDER(key->publicDER());
    ASSERT_NE(publicKey, nullptr);
    EXPECT_TRUE(publicKey->verifyPKCS1SHA1(platform::sha1(*bytes), *signature));
    EXPECT_EQ(std::get<Value>(platform::parsePropertyList(*bytes)), Value(bag));
    bytes->back() ^= 1;
    EXPECT_FALSE(publicKey->verifyPKCS1SHA1(platform::sha1(*bytes), *signature));
}

TEST(SigningKey, APairSurvivesItsPem) {
    const auto key = SigningKey::generate();
    ASSERT_NE(key, nullptr);
    const auto again = SigningKey::initWithPEM(key->privatePEM());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->publicDER(), key->publicDER());
    EXPECT_EQ(again->bits(), 2048u);
    EXPECT_EQ(SigningKey::initWithPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n"), nullptr);
    EXPECT_EQ(SigningKey::generate(1024), nullptr);
}

}  // namespace
}  // namespace quorvane::tools
