/*
 * Checks the hashing, hex, Base64 and percent-encoding helpers against fixed tables of inputs and
 * expected outputs. Each test loops over a local Case array and tags its checks with SCOPED_TRACE,
 * so a failure names its case. Encoders are checked both ways: each Base64 case is encoded and
 * decoded in both alphabets, and each percent-encoded case must come back through form_decode.
 * Refusals are checked by their exact error texts, and the random source only by size and by two
 * draws differing.
 */
#include "core/crypto.h"

#include <string>

#include <gtest/gtest.h>

namespace core = zelvo::core;

TEST(Crypto, Sha256KnownVectors)
{
    struct Case {
        std::string input;
        const char* hex;
    };
    // Four inputs with fixed digests: the empty string, a short one, a 56-byte one, and a million
    // 'a' bytes that runs the hash over many blocks.
    const Case cases[] = {
        { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(core::sha256_hex(c.input), c.hex);
        // The raw 32-byte digest, turned to hex by hex_lower, must equal the text from sha256_hex,
        // so both paths agree.
        auto digest = core::sha256(c.input);
        EXPECT_EQ(
            core::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())), c.hex);
    }
    // The explicit length 4 keeps the leading NUL in the string; each byte becomes two lower-case
    // digits, with a leading zero below 16.
    EXPECT_EQ(core::hex_lower(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

TEST(Crypto, Base64EncodesRfc4648Vectors)
{
    struct Case {
        std::string bytes;
        const char* standard;
        const char* url_safe;
    };
    // Every three bytes become four characters, and a shorter tail is padded with '=' only in the
    // standard form. One byte 'f' is 8 bits, filled out to two 6-bit characters, then two '=' make
    // four: "Zg==" against "Zg".
    const Case cases[] = {
        { "", "", "" },
        { "f", "Zg==", "Zg" },
        { "fo", "Zm8=", "Zm8" },
        { "foo", "Zm9v", "Zm9v" },
        { "foob", "Zm9vYg==", "Zm9vYg" },
        { "fooba", "Zm9vYmE=", "Zm9vYmE" },
        { "foobar", "Zm9vYmFy", "Zm9vYmFy" },
        // The two alphabets differ only in the last two characters.
        { "\xfb\xff", "+/8=", "-_8" },
        { std::string(
              "\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7"
              "\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
              48),
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(core::base64_encode(c.bytes), c.standard);
        EXPECT_EQ(core::base64url_encode(c.bytes), c.url_safe);
        // value() throws if a valid text is refused, which fails the test.
        EXPECT_EQ(core::base64_decode(c.standard).value(), c.bytes);
        EXPECT_EQ(core::base64url_decode(c.url_safe).value(), c.bytes);
    }
}

TEST(Crypto, Base64DecodersRefuseBadInput)
{
    struct Case {
        const char* text;
        bool url_safe;
        const char* error;
    };
    // The standard decoder wants whole groups of four, with '=' only at the end of the last group
    // and never in a group's first two places; the URL-safe one takes no '=' at all. Offsets count
    // bytes: in "Zm9vYg==Zg==" the '=' at offset 6 ends a group that is not the last.
    const Case cases[] = {
        { "Zg=", false, "invalid base64: length is not a multiple of four" },
        { "Zg", false, "invalid base64: length is not a multiple of four" },
        { "Z===", false, "invalid base64: unexpected character at offset 1" },
        { "====", false, "invalid base64: unexpected character at offset 0" },
        { "Zm=v", false, "invalid base64: unexpected character at offset 2" },
        { "Zm9vYg==Zg==", false, "invalid base64: unexpected character at offset 6" },
        { "Zm9v\nYmFy", false, "invalid base64: length is not a multiple of four" },
        { "Zm9 YmFy", false, "invalid base64: unexpected character at offset 3" },
        { "-_8=", false, "invalid base64: unexpected character at offset 0" },
        { "Zh==", false, "invalid base64: non-zero padding bits" },
        { "Zm9=", false, "invalid base64: non-zero padding bits" },
        { "Zg==", true, "invalid base64url: unexpected character at offset 2" },
        { "+/8", true, "invalid base64url: unexpected character at offset 0" },
        { "Zm9vY", true, "invalid base64url: truncated input" },
        { "Zh", true, "invalid base64url: non-zero padding bits" },
        { "Zm\xC3\xA9", true, "invalid base64url: unexpected character at offset 2" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = c.url_safe ? core::base64url_decode(c.text) : core::base64_decode(c.text);
        ASSERT_FALSE(decoded.has_value()) << "decoded to " << core::hex_lower(*decoded);
        // In "Zh==" and "Zm9=" the shape is right, but bits of the last character that no byte
        // uses are not zero, so they are refused. "Zm9vY" leaves one character, 6 bits, too few
        // for a byte.
        EXPECT_EQ(decoded.error().text(), c.error);
    }
}

TEST(Crypto, RandomBytes)
{
    EXPECT_EQ(core::random_bytes(0).value(), "");
    auto first = core::random_bytes(32).value();
    auto second = core::random_bytes(32).value();
    EXPECT_EQ(first.size(), 32u);
    // Two 32-byte draws match only by a chance of one in 2^256, so equality means the source
    // repeats.
    EXPECT_NE(first, second);
    EXPECT_NE(first, std::string(32, '\0'));
}

TEST(Crypto, PercentEncodeComponent)
{
    struct Case {
        std::string text;
        const char* encoded;
    };
    // Only letters, digits and -._~ pass; every other byte, including each byte of a UTF-8
    // character, NUL and DEL, becomes '%' and two upper-case hex digits.
    const Case cases[] = {
        { "AZaz09-._~", "AZaz09-._~" },
        { ":", "%3A" },
        { "/", "%2F" },
        { "+", "%2B" },
        { "=", "%3D" },
        { "a b&c?d#e%f", "a%20b%26c%3Fd%23e%25f" },
        { "https://zelvo.korvan.com/cb?x=1", "https%3A%2F%2Fzelvo.korvan.com%2Fcb%3Fx%3D1" },
        { "\xC3\xA9", "%C3%A9" },
        { "\xF0\x9F\x98\x80", "%F0%9F%98%80" },
        { std::string("\0\x7f", 2), "%00%7F" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(core::percent_encode_component(c.text), c.encoded);
        // The round trip holds because the encoder never writes '+', which form_decode turns into
        // a space.
        EXPECT_EQ(core::form_decode(c.encoded), c.text) << "form_decode must undo the encoding";
    }
}

TEST(Crypto, FormDecode)
{
    struct Case {
        const char* text;
        std::string decoded;
    };
    // A '%' not followed by two hex digits is kept as text: in "%%41" the first '%' stays, then
    // "%41" decodes to 'A'.
    const Case cases[] = {
        { "a+b", "a b" },
        { "%41%62", "Ab" },
        { "%2b%2B", "++" },
        { "%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9" },
        { "%00", std::string("\0", 1) },
        { "%zz", "%zz" },
        { "%4", "%4" },
        { "100%", "100%" },
        { "%%41", "%A" },
        { "%4g1", "%4g1" },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(core::form_decode(c.text), c.decoded);
    }
}
