/*
 * Checks base64 and hexadecimal coding, text and file helpers, GCM sealing, key derivation and
 * certificate checks, largely by comparing them with independent tools. Inputs from fixed-seed
 * generators go both to the code under test and, through Tool, to programs such as basenc, xxd,
 * openssl and Python, so a failure can be repeated. Other tests pin down exact sizes, error codes
 * and what the outputs hold afterwards. Many length arguments carry the capacity in and the used
 * size out, so they are set again before a call that depends on them.
 */
#include <gmock/gmock.h>

#include <random>

#include "hsm/encoding.h"
#include "hsm/seal.h"
#include "security/crypto/base64.h"
#include "tests/hsm/hsm_fixture.h"

namespace vekt::fs {
namespace {

using ::testing::HasSubstr;

// The generator is passed by reference, so successive calls go on through one sequence and give
// different bytes, while the seed keeps each run the same.
std::string RandomBytes(size_t size, std::mt19937& random) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Every newline is removed, not just the last, because some tools wrap long output.
std::string Tool(const std::vector<std::string>& argv, const std::string& input) {
  std::string out = RunTool(argv, input);
  std::erase(out, '\n');
  return out;
}

// The output is returned even when decoding fails, which lets the tests check that an error leaves
// it empty.
std::string Decoded(std::string_view text, int* err) {
  std::string out;
  *err = base64_decode(text, &out);
  return out;
}

TEST(Base64, PublishedVectorsAndAnotherEncoder) {
  const std::pair<const char*, const char*> kVectors[] = {{"", ""},
                                                          {"f", "Zg=="},
                                                          {"fo", "Zm8="},
                                                          {"foo", "Zm9v"},
                                                          {"foob", "Zm9vYg=="},
                                                          {"fooba", "Zm9vYmE="},
                                                          {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, text] : kVectors) {
    EXPECT_EQ(base64_encode(plain, false), text);
    int err = -1;
    EXPECT_EQ(Decoded(text, &err), plain);
    EXPECT_EQ(err, 0);
  }
  // 0xFB is 11111011. Its first six bits are 62, the digit that differs between the alphabets ("+"
  // or "-"), and the remaining 11 padded with zeros is 48, "w". The URL form also pads with "."
  // instead of "=".
  EXPECT_EQ(base64_encode("\xFB", false), "+w==");
  EXPECT_EQ(base64_encode("\xFB", true), "-w..");
  // Decoding takes no flag: it accepts either alphabet with either padding, even mixed.
  for (const char* text : {"+w==", "-w..", "+w..", "-w=="}) {
    int err = -1;
    EXPECT_EQ(Decoded(text, &err), "\xFB") << text;
  }
  std::mt19937 random(7);
  // The sizes cover all three remainders modulo 3, and so every padding length, as well as the 48
  // and 57 bytes that fill a line of 64 or 76 characters.
  for (size_t size : {1, 2, 3, 47, 48, 49, 57, 1000}) {
    SCOPED_TRACE(size);
    const std::string bytes = RandomBytes(size, random);
    EXPECT_EQ(base64_encode(bytes, false), Tool({"basenc", "--base64", "-w0"}, bytes));
    std::string url = Tool({"basenc", "--base64url", "-w0"}, bytes);
    // basenc pads with "=", so its padding is changed to the "." that the URL form here uses.
    std::replace(url.begin(), url.end(), '=', '.');
    EXPECT_EQ(base64_encode(bytes, true), url);
    int err = -1;
    EXPECT_EQ(Decoded(url, &err), bytes);
  }
  // 48 bytes fill the first line with 64 characters, and the 49th byte becomes 4 more after the
  // newline. The total of 69 shows that no newline follows the last line.
  const std::string pem = base64_encode_pem(std::string(49, 'p'));
  EXPECT_EQ(pem.find('\n'), 64U);
  EXPECT_EQ(pem.size(), 64U + 1 + 4);
  // An exactly full line gets no newline. It comes only when more text follows, as with 58 bytes
  // in the MIME form, whose lines hold 76 characters.
  EXPECT_EQ(base64_encode_pem(std::string(48, 'p')).find('\n'), std::string::npos);
  EXPECT_EQ(base64_encode_mime(std::string(57, 'm')).find('\n'), std::string::npos);
  EXPECT_EQ(base64_encode_mime(std::string(58, 'm')).find('\n'), 76U);
}

TEST(Base64, TextThatDoesNotDecodeIsAnError) {
  // Missing padding is refused, but a single "=" is enough where two are usual. Padded pieces may
  // follow each other: "Zg==" and "Zm8=" decode to "f" and "fo", together "ffo". Line breaks and
  // spaces are errors, so wrapped text must be joined before decoding.
  const struct {
    const char* text;
    int err;
    const char* bytes;
  } kCases[] = {
      {"Zm9v\nYmFy", EINVAL, ""}, {"Zg", EINVAL, ""},   {"Zm9vY", EINVAL, ""},
      {"Zm9", EINVAL, ""},        {"Zg=", 0, "f"},      {"Zg==Zm8=", 0, "ffo"},
      {"=Zg=", EINVAL, ""},       {"Zm 9", EINVAL, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    int err = -1;
    EXPECT_EQ(Decoded(c.text, &err), c.bytes);
    EXPECT_EQ(err, c.err);
  }
}

TEST(Hexadecimal, AgreesWithAnotherEncoderAndRefusesWhatIsNotHex) {
  std::mt19937 random(3);
  const std::string bytes = RandomBytes(100, random);
  // 100 bytes need 200 digits and a terminating zero. The reported length leaves out the zero, but
  // the capacity must include it, which is why 200 is refused below.
  char text[201];
  uint32_t length = sizeof text;
  ASSERT_EQ(binaryToHexadecimal(reinterpret_cast<const uint8_t*>(bytes.data()), 100, text, &length),
            0);
  EXPECT_EQ(length, 200U);
  // xxd breaks plain output into lines of 30 bytes, so this comparison depends on Tool removing
  // inner newlines.
  EXPECT_EQ(std::string(text), Tool({"xxd", "-p", "-u"}, bytes));
  length = 200;
  EXPECT_EQ(binaryToHexadecimal(reinterpret_cast<const uint8_t*>(bytes.data()), 100, text, &length),
            EINVAL);

  // Capacity counts bytes, not digits: "0A1B" needs 2 and fails with 1. Both letter cases are
  // accepted, while an odd number of digits or any other character is EINVAL.
  const struct {
    const char* text;
    uint32_t capacity;
    int err;
    std::string bytes;
  } kCases[] = {
      {"0A1B", 2, 0, "\x0A\x1B"}, {"ff", 1, 0, "\xFF"},  {"", 0, 0, ""},
      {"0A1", 2, EINVAL, ""},     {"G5", 1, EINVAL, ""}, {"0A1B", 1, EINVAL, ""},
      {"0 1B", 2, EINVAL, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    uint8_t out[8] = {};
    uint32_t count = c.capacity;
    EXPECT_EQ(hexadecimalToBinary(c.text, out, &count), c.err);
    if (c.err == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), count), c.bytes);
    } else {
      // A failed call leaves the count as the caller set it.
      EXPECT_EQ(count, c.capacity);
    }
  }
}

TEST(TextHelpers, TrimAndPortNumbers) {
  EXPECT_EQ(trim_whitespace(" \tx\r\n"), "x");
  EXPECT_EQ(trim_whitespace(" \t\v\r\n"), "");
  // Form feed is not in the trimmed set, although vertical tab is.
  EXPECT_EQ(trim_whitespace("\fa b\f"), "\fa b\f");
  for (const char* valid : {"5696", "1", "65535"}) EXPECT_TRUE(isValidPortNumber(valid)) << valid;
  // A port is plain decimal from 1 to 65535, without leading zero, sign or space. The last text is
  // too large even for 64 bits and must not wrap round into the valid range.
  for (const char* invalid : {"0", "05696", "65536", "+80", "56 96", "", "99999999999999999999"}) {
    EXPECT_FALSE(isValidPortNumber(invalid)) << invalid;
  }
  EXPECT_FALSE(isValidPortNumber(nullptr));
}

TEST(TextHelpers, WholeFilesAndTheAdministrator) {
  const std::string path = test::MakeTempDir() + "/file";
  test::PutFile(path, "12345");
  long size = 0;
  // A null buffer asks only for the file's size.
  EXPECT_EQ(read_file_to_buffer(path.c_str(), nullptr, &size), 0);
  EXPECT_EQ(size, 5);
  char buffer[8];
  size = 4;
  EXPECT_EQ(read_file_to_buffer(path.c_str(), buffer, &size), EFBIG);
  size = sizeof buffer;
  EXPECT_EQ(read_file_to_buffer(path.c_str(), buffer, &size), 0);
  // The sixth byte compared is a zero that the call adds after the five bytes of the file.
  EXPECT_EQ(std::string(buffer, 6), std::string("12345\0", 6));
  EXPECT_EQ(read_file_to_buffer((path + "x").c_str(), buffer, &size), ENOENT);

  const std::string daemon = test::HomeDir() + "/conf/daemon.conf";
  // Blanks around the value are trimmed, but one before "=" means the name does not match. Two
  // cases fail although a good line follows, one after a comment line and one after an empty
  // value, so reading does not go on to look for a better line.
  const struct {
    const char* text;
    int err;
  } kCases[] = {
      {"vekt.daemon.user=root\n", 0},
      {"other=1\nvekt.daemon.user= root \r\n", 0},
      {"# comment\nvekt.daemon.user=root\n", EINVAL},
      {"vekt.daemon.user = root\n", ENOENT},
      {"vekt.daemon.user=  \nvekt.daemon.user=root\n", ENOENT},
      {"vekt.daemon.user=", EINVAL},
      {"vekt.daemon.user=no-such-user-here\n", ENOENT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    test::PutFile(daemon, c.text);
    // 77 differs from root's 0, so a zero afterwards shows that the call wrote the ids.
    uint32_t uid = 77;
    uint32_t gid = 77;
    EXPECT_EQ(get_vekt_uid_and_gid(&uid, &gid), c.err);
    if (c.err == 0) {
      EXPECT_EQ(uid, 0U);
      EXPECT_EQ(gid, 0U);
    }
  }
  std::filesystem::remove(daemon);
  uint32_t uid = 0;
  uint32_t gid = 0;
  EXPECT_EQ(get_vekt_uid_and_gid(&uid, &gid), ENOENT);
}

TEST(Seal, AgreesWithAnotherImplementationBothWays) {
  std::mt19937 random(11);
  // The sizes include the empty text and both sides of the 16-byte AES block.
  for (size_t size : {0, 1, 16, 17, 200, 4096}) {
    SCOPED_TRACE(size);
    const std::string key = RandomBytes(32, random);
    const std::string plain = RandomBytes(size, random);
    std::string sealed(size + 32, '\0');
    uint32_t length = sealed.size();
    ASSERT_EQ(gcm_encrypt(reinterpret_cast<const uint8_t*>(plain.data()), size,
                          reinterpret_cast<const uint8_t*>(key.data()),
                          reinterpret_cast<uint8_t*>(sealed.data()), &length),
              0);
    EXPECT_EQ(length, size + 32);
    // Sealed bytes are not compared with each other. Each side opens what the other sealed, and
    // the plain text must come back.
    EXPECT_EQ(Tool({Python(), Oracle(), "open", Hex(key), Hex(sealed)}, ""), Hex(plain));

    const std::string theirs = Tool({Python(), Oracle(), "seal", Hex(key), Hex(plain)}, "");
    std::string theirBytes(theirs.size() / 2, '\0');
    uint32_t theirLength = theirBytes.size();
    ASSERT_EQ(hexadecimalToBinary(theirs.c_str(), reinterpret_cast<uint8_t*>(theirBytes.data()),
                                  &theirLength),
              0);
    std::string opened(size, '\0');
    uint32_t openedLength = size;
    ASSERT_EQ(gcm_decrypt(reinterpret_cast<const uint8_t*>(theirBytes.data()), theirLength,
                          reinterpret_cast<const uint8_t*>(key.data()),
                          reinterpret_cast<uint8_t*>(opened.data()), &openedLength),
              0);
    EXPECT_EQ(opened, plain);
  }
}

TEST(Seal, SizesAndDamage) {
  const std::string key(32, 'k');
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  uint8_t sealed[64];
  // Sealing adds 32 bytes, so 10 bytes need 42 and a capacity of 41 is one short.
  uint32_t length = 10 + 31;
  EXPECT_EQ(gcm_encrypt(reinterpret_cast<const uint8_t*>("0123456789"), 10, k, sealed, &length),
            EINVAL);
  length = 42;
  ASSERT_EQ(gcm_encrypt(reinterpret_cast<const uint8_t*>("0123456789"), 10, k, sealed, &length), 0);
  uint8_t plain[16];
  uint32_t plainLength = 9;
  EXPECT_EQ(gcm_decrypt(sealed, 42, k, plain, &plainLength), EINVAL);
  plainLength = 10;
  EXPECT_EQ(gcm_decrypt(sealed, 42, k, plain, &plainLength), 0);
  for (uint32_t shortLength : {1U, 31U}) {
    plainLength = sizeof plain;
    EXPECT_EQ(gcm_decrypt(sealed, shortLength, k, plain, &plainLength), EINVAL);
  }
  // Empty input is EINVAL like other input shorter than 32 bytes, but here the output length is
  // also expected to become 0.
  plainLength = sizeof plain;
  EXPECT_EQ(gcm_decrypt(sealed, 0, k, plain, &plainLength), EINVAL);
  EXPECT_EQ(plainLength, 0U);
  // The offsets are both ends of the 42 bytes and both sides of offsets 16 and 26. Damage gives
  // EIO, unlike the EINVAL for wrong sizes.
  for (int at : {0, 15, 16, 25, 26, 41}) {
    SCOPED_TRACE(at);
    sealed[at] ^= 0x40;
    plainLength = sizeof plain;
    EXPECT_EQ(gcm_decrypt(sealed, 42, k, plain, &plainLength), EIO);
    // Flipping the same bit again restores the byte, so each case damages one place and the
    // wrong-key check below starts from intact data.
    sealed[at] ^= 0x40;
  }
  const std::string other(32, 'o');
  plainLength = sizeof plain;
  EXPECT_EQ(
      gcm_decrypt(sealed, 42, reinterpret_cast<const uint8_t*>(other.data()), plain, &plainLength),
      EIO);
  // The result is the length less 32, held at 0 for shorter input so that the unsigned subtraction
  // cannot wrap.
  for (const auto& [in, out] :
       std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {16, 0}, {31, 0}, {32, 0}, {33, 1}}) {
    EXPECT_EQ(gcm_get_plaintext_buffer_length(in), out) << in;
  }
}

TEST(Seal, KeyDerivationAgreesWithTwoOtherImplementations) {
  uint8_t key[64] = {};
  EXPECT_EQ(getAESKeyFromPassword("secret", 6, "SERIAL", key, 31), EINVAL);
  ASSERT_EQ(getAESKeyFromPassword("secret", 6, "SERIAL", key, 64), 0);
  // The key is 32 bytes even when the buffer holds 64. The byte after it keeps its initial zero.
  EXPECT_EQ(key[32], 0);
  const std::string ours = Hex(std::string_view(reinterpret_cast<char*>(key), 32));
  EXPECT_EQ(Tool({Python(), "-c",
                  "import hashlib; print(hashlib.pbkdf2_hmac('sha512', b'secret', b'SERIAL', "
                  "10000, 32).hex())"},
                 ""),
            ours);
  std::string openssl =
      Tool({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA512", "-kdfopt", "pass:secret",
            "-kdfopt", "salt:SERIAL", "-kdfopt", "iter:10000", "PBKDF2"},
           "");
  // openssl prints uppercase pairs separated by colons, so they are brought to the plain lowercase
  // form of the other two results.
  std::erase(openssl, ':');
  for (char& c : openssl) c = static_cast<char>(tolower(c));
  EXPECT_EQ(openssl, ours);
}

TEST(Certificates, SummaryAndChecks) {
  const std::string dir = test::MakeTempDir();
  // The certificate is self-signed, so subject and issuer are the same. Key and certificate go to
  // separate files, which lets the key be offered where a certificate is expected.
  RunTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=summary",
           "-days", "2", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"});
  EXPECT_TRUE(is_certificate_valid((dir + "/cert.pem").c_str()));
  EXPECT_FALSE(is_certificate_valid((dir + "/key.pem").c_str()));
  EXPECT_TRUE(is_privatekey_valid((dir + "/key.pem").c_str()));
  EXPECT_FALSE(is_privatekey_valid((dir + "/missing.pem").c_str()));

  const std::string pem = test::GetFile(dir + "/cert.pem");
  testing::internal::CaptureStdout();
  EXPECT_EQ(print_certificate(2, pem.c_str()), 0);
  EXPECT_EQ(print_certificate(2, "not a certificate"), -1);
  const std::string printed = testing::internal::GetCapturedStdout();
  // The expected text stops before the dates because they change with each run.
  EXPECT_THAT(printed, HasSubstr("  Subject: /CN=summary\n  Issuer: /CN=summary\n  Version: 3\n"
                                 "  Signature Algorithm: sha256WithRSAEncryption\n  Validity:\n"
                                 "      Not before: "));
  EXPECT_THAT(printed, HasSubstr(" GMT\n      Not after: "));
  // The buffer starts non-empty, so the empty result shows that a null time still writes a
  // terminator.
  char text[8] = "x";
  convert_ASN1TIME_to_string(nullptr, text, sizeof text);
  EXPECT_STREQ(text, "");
}

}  // namespace
}  // namespace vekt::fs
