/*
 * Recomputes the two request signatures that the local cloud server compares with what clients
 * send. For API calls, signed_payload first picks the text a page would have signed, and
 * cloud_sign then hashes it with the timestamp, nonce and key. For object uploads,
 * oss_string_to_sign builds the canonical text and oss_signature keys it with the secret. The
 * functions share no state, so the result depends on the arguments alone.
 */
#include "fakes/cloud_signature.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "net/json_body.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace kestro::fakes {

std::string signed_payload(std::string_view method, std::string_view target, std::string_view content_type,
                           std::string_view body) {
  if (method == "GET") {
    // The query is taken as sent, without decoding: "/a?b=%20" signs "b=%20".
    auto question = target.find('?');
    return question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
  }
  if (method != "POST" || body.empty()) return "";
  std::string type;
  for (char c : content_type) type += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type.starts_with("multipart/form-data")) return "[object Object]";
  if (net::is_json_content_type(content_type)) {
    // JSON that is not an object, such as "[1]", or that fails to parse falls through and is
    // signed as its raw text.
    auto value = util::parse_json(body);
    if (value && value->is_object()) return "[object Object]";
  }
  return std::string(body);
}

std::string cloud_sign(std::string_view timestamp, std::string_view payload, std::string_view nonce,
                       std::string_view signing_key) {
  const std::string text = std::string(timestamp) + std::string(payload) + std::string(nonce) + std::string(signing_key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x3F gives "3F".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string oss_string_to_sign(std::string_view method, const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view resource) {
  std::map<std::string, std::string> named;  // lower-case name -> value; sorted
  // A repeated header keeps its last value.
  for (const auto& [name, value] : headers) named[lower(name)] = trimmed(value);
  auto header = [&](const char* name) {
    auto found = named.find(name);
    return found == named.end() ? std::string() : found->second;
  };
  // Presence decides, not content: a blank x-oss-date still displaces Date. It also appears again
  // among the x-oss- lines below.
  std::string date = named.contains("x-oss-date") ? header("x-oss-date") : header("date");
  std::string out = std::string(method) + "\n" + header("content-md5") + "\n" + header("content-type") + "\n" + date + "\n";
  for (const auto& [name, value] : named)
    if (name.starts_with("x-oss-")) out += name + ":" + value + "\n";
  out += resource;
  return out;
}

std::string oss_signature(std::string_view secret, std::string_view string_to_sign) {
  return util::base64_encode(util::hmac_sha1(secret, string_to_sign));
}

}  // namespace kestro::fakes
