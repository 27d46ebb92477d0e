/*
 * Checks the request signing helpers against fixed inputs and expected texts: which part of a
 * request gets signed, how the MD5 sign is joined, and how an object store request becomes a
 * string to sign and then an HMAC-SHA1. The tests share no state.
 */
#include "fakes/cloud_signature.hpp"

#include <gtest/gtest.h>

namespace kestro::fakes {
namespace {

// A GET signs its query as sent, percent escapes included. A JSON object or form upload gives
// "[object Object]", the text JavaScript makes of an object, so its fields do not affect the sign.
TEST(CloudSignature, PayloadIsWhatThePageSigns) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* content_type;
    const char* body;
    const char* payload;
  };
  const Case cases[] = {
      {"get without query", "GET", "/kestro-agi/userApi/v1/userInfo", "", "", ""},
      {"get with query", "GET", "/kestro-agi/loginApi/v1/we/chat/mp/qrcode/status?sessionKey=a%20b&x=1", "", "",
       "sessionKey=a%20b&x=1"},
      {"get keeps what follows the first question mark", "GET", "/p?a=1?b=2", "", "", "a=1?b=2"},
      {"post object body", "POST", "/kestro-agi/loginApi/v1/sendSms", "application/json", R"({"mobile":"13800138000"})",
       "[object Object]"},
      {"post empty object", "POST", "/p", "application/json;charset=utf-8", "{}", "[object Object]"},
      {"post without body", "POST", "/kestro-agi/modelApi/v1/list", "", "", ""},
      {"post form upload", "POST", "/p", "multipart/form-data; boundary=xyz", "--xyz\r\n...", "[object Object]"},
      {"post text body", "POST", "/p", "text/plain", "hello", "hello"},
      {"put signs nothing", "PUT", "/p?a=1", "application/json", "{}", ""},
  };
  // All cases share one expectation, so the name tells which one failed.
  for (const auto& c : cases)
    EXPECT_EQ(signed_payload(c.method, c.target, c.content_type, c.body), c.payload) << c.name;
}

TEST(CloudSignature, UpperCaseHexMd5OfTheJoinedText) {
  // MD5("") and MD5("abc") from RFC 1321, split across the four parts.
  EXPECT_EQ(cloud_sign("", "", "", ""), "D41D8CD98F00B204E9800998ECF8427E");
  // The parts "a", "", "b", "c" must join to exactly "abc", so a separator, even around the empty
  // part, would change the digest.
  EXPECT_EQ(cloud_sign("a", "", "b", "c"), "900150983CD24FB0D6963F7D28E17F72");
  // The order is timestamp, payload, nonce, key: swapping two parts changes the sign.
  EXPECT_NE(cloud_sign("1700000000", "[object Object]", "n", "K"), cloud_sign("1700000000", "n", "[object Object]", "K"));
}

// The input mixes letter case, pads the token with spaces and puts it before the date, so
// lower-casing, trimming and sorting all show in the result.
TEST(ObjectStoreSignature, SignsEveryOssHeaderLowerCasedAndSorted) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/csv"},
      {"X-OSS-Security-Token", " tok "},
      {"x-oss-date", "Wed, 01 Jan 2025 00:00:00 GMT"},
      {"x-oss-user-agent", "kit"},
      {"Host", "127.0.0.1"},
  };
  // The empty line after PUT is the Content-MD5 slot, which no header fills here. The x-oss-date
  // value appears twice, in the date line and among the x-oss lines, while Host is left out.
  EXPECT_EQ(oss_string_to_sign("PUT", headers, "/kestro-fake/uploads/u/a.csv"),
            "PUT\n\ntext/csv\nWed, 01 Jan 2025 00:00:00 GMT\n"
            "x-oss-date:Wed, 01 Jan 2025 00:00:00 GMT\nx-oss-security-token:tok\nx-oss-user-agent:kit\n"
            "/kestro-fake/uploads/u/a.csv");
  // Without x-oss-date the Date header stands in its line.
  EXPECT_EQ(oss_string_to_sign("GET", {{"Date", "D"}}, "/b/k"), "GET\n\n\nD\n/b/k");
  // HMAC-SHA1 test vector of RFC 2202 (case 2), in Base64.
  EXPECT_EQ(oss_signature("Jefe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
}

}  // namespace
}  // namespace kestro::fakes
