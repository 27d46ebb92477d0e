/*
 * Checks the update signature reader, which takes a public key and a signature in minisign's file
 * format, each wrapped once more in Base64, and decides whether they fit the downloaded bytes. The
 * first test creates keys and signatures with TestSigner and alters one part at a time, expecting
 * a particular error for each. The second compares the reader with the minisign program itself
 * where that is installed.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fakes/test_signer.hpp"
#include "shell/facilities/updater_signature.hpp"
#include "support/headless_app.hpp"
#include "updates/updates_test_support.hpp"

namespace kestro::shell::facilities {
namespace {

using fakes::base64_encode;
using fakes::SignOptions;
using fakes::TestSigner;

// Works on its own copy, so the caller's text stays intact. Flipping the lowest bit always changes
// the byte; the position must lie inside the string.
std::string flip_byte(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

TEST(UpdateSignature, VerifiesOnlyTheSignedFileUnderTheConfiguredKey) {
  TestSigner signer;
  // A second key pair, for signatures that are sound in themselves but made by the wrong key.
  TestSigner other;
  const std::string file = "release bytes \x01\x02\x03 and more";
  // The altered cases are built to get past the earlier checks and fail at one point. A foreign
  // signature carrying the right key id can be refused only by the signature check itself. The
  // marker "ED" on a legacy signature makes the reader hash the file first, so a signature over
  // the plain bytes no longer fits. For the lengths, "Ed" plus 30 characters is 32 bytes instead
  // of 42, while "Xx" plus 40 has the right 42 and so reaches the algorithm check.
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    std::string signature;
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"valid, over the file's BLAKE2b-512 digest", signer.public_key_setting(), file, signer.sign(file), nullptr},
      {"valid legacy form, over the file itself", signer.public_key_setting(), file,
       signer.sign(file, SignOptions{.prehashed = false}), nullptr},
      {"one flipped byte in the file", signer.public_key_setting(), flip_byte(file, 3), signer.sign(file),
       "the update signature does not match the downloaded file"},
      {"legacy form, flipped byte", signer.public_key_setting(), flip_byte(file, 0),
       signer.sign(file, SignOptions{.prehashed = false}), "the update signature does not match the downloaded file"},
      {"signed by another key with the same key id", signer.public_key_setting(), file,
       other.sign(file, SignOptions{.written_key_id = signer.key_id()}),
       "the update signature does not match the downloaded file"},
      {"key id of another key", signer.public_key_setting(), file, other.sign(file), "the update was signed with key "},
      {"altered trusted comment", signer.public_key_setting(), file,
       signer.sign(file, SignOptions{.written_trusted_comment = "timestamp:1800000000\tfile:release.zip"}),
       "the trusted comment of the update signature does not verify"},
      {"pre-hash marker on a legacy signature", signer.public_key_setting(), file,
       signer.sign(file, SignOptions{.prehashed = false, .written_algorithm = "ED"}),
       "the update signature does not match the downloaded file"},
      {"unknown algorithm", signer.public_key_setting(), file, signer.sign(file, SignOptions{.written_algorithm = "Xy"}),
       "invalid update signature: unknown algorithm"},
      {"empty key", "", file, signer.sign(file), "no update public key is configured"},
      {"key that is no Base64", "not base64!", file, signer.sign(file), "invalid update public key: invalid Base64"},
      {"key file of one line", base64_encode("untrusted comment: x"), file, signer.sign(file),
       "invalid update public key: not a two-line key file"},
      {"key of the wrong length", base64_encode("untrusted comment: x\n" + base64_encode("Ed" + std::string(30, 'k')) + "\n"),
       file, signer.sign(file), "invalid update public key: 32 bytes instead of 42"},
      {"key of an unknown algorithm",
       base64_encode("untrusted comment: x\n" + base64_encode("Xx" + std::string(40, 'k')) + "\n"), file,
       signer.sign(file), "invalid update public key: unknown algorithm"},
      {"signature that is no Base64", signer.public_key_setting(), file, "%%%%", "invalid update signature: invalid Base64"},
      {"signature file of three lines", signer.public_key_setting(), file,
       base64_encode("untrusted comment: a\nAAAA\ntrusted comment: b\n"),
       "invalid update signature: not a four-line signature file"},
      {"signature line of the wrong length", signer.public_key_setting(), file,
       base64_encode("untrusted comment: a\n" + base64_encode("ED" + std::string(40, 's')) +
                     "\ntrusted comment: b\n" + base64_encode(std::string(64, 'g')) + "\n"),
       "invalid update signature: 42 bytes instead of 74"},
      {"the raw signature file instead of its Base64 form", signer.public_key_setting(), file, "untrusted comment: a",
       "invalid update signature: invalid Base64"},
  };
  for (const auto& c : cases) {
    auto verified = verify_update_signature(c.key, c.data, c.signature);
    if (!c.error) {
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(verified) << c.name << ": " << verified.error();
    } else {
      ASSERT_FALSE(verified) << c.name;
      // Compares the beginning only, because the message about a wrong key goes on with the key
      // ids, which differ from run to run.
      EXPECT_TRUE(verified.error().starts_with(c.error)) << c.name << ": " << verified.error();
    }
  }
}

// The real signing tool's files, made now when the tool is installed, prove
// that the reader follows the format rather than only our own signer.
TEST(UpdateSignature, ReadsFilesOfTheSigningTool) {
  // Without the program the test is skipped, not failed, so the suite also runs on machines that
  // lack it.
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  kestro::testing::TempFolder folder;
  const auto dir = folder.path();
  const std::string file = updates::testing::release_archive();
  // The unnamed stream is closed at the end of this statement, so the file is complete on disk
  // before minisign reads it.
  std::ofstream(dir / "release.zip", std::ios::binary) << file;
  // Single quotes keep spaces in the path from splitting the shell command; the path itself must
  // not hold a single quote.
  const std::string q = "'" + dir.string() + "'";
  // -W creates the secret key without a password, as a prompt would stall the test.
  ASSERT_EQ(std::system(("minisign -G -W -p " + q + "/key.pub -s " + q + "/key.sec >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system(("minisign -S -s " + q + "/key.sec -m " + q + "/release.zip -x " + q +
                         "/hashed.sig -t 'a trusted comment' >/dev/null 2>&1")
                            .c_str()),
            0);
  // -l asks for the legacy form, which signs the file itself instead of its digest, so both forms
  // come from the real program.
  ASSERT_EQ(std::system(("minisign -S -l -s " + q + "/key.sec -m " + q + "/release.zip -x " + q +
                         "/legacy.sig >/dev/null 2>&1")
                            .c_str()),
            0);
  // The whole key file, comment line included, is encoded again, since that is the form the
  // setting takes.
  const std::string key = base64_encode(updates::testing::read_text(dir / "key.pub"));
  // 152 characters are 38 groups of four, which stand for a key file of 112 to 114 bytes.
  EXPECT_EQ(key.size(), 152u);
  for (const char* sig : {"hashed.sig", "legacy.sig"}) {
    const std::string signature = base64_encode(updates::testing::read_text(dir / sig));
    auto verified = verify_update_signature(key, file, signature);
    EXPECT_TRUE(verified) << sig << ": " << verified.error();
    // The same signature must fail once a single byte differs, so a reader that accepts everything
    // would not pass.
    EXPECT_FALSE(verify_update_signature(key, flip_byte(file, 10), signature)) << sig;
  }
  auto parsed = parse_update_signature(base64_encode(updates::testing::read_text(dir / "hashed.sig")));
  ASSERT_TRUE(parsed);
  // Shows that the file was read as the pre-hashed form, which a successful verification alone
  // would not tell.
  EXPECT_TRUE(parsed->prehashed);
  EXPECT_EQ(parsed->trusted_comment, "a trusted comment");
}

}  // namespace
}  // namespace kestro::shell::facilities
