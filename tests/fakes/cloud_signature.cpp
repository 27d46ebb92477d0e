#include "fakes/cloud_signature.hpp"

#include <openssl/evp.h>

#include <cctype>

#include "net/json_body.hpp"
#include "util/json.hpp"

namespace kestro::fakes {

std::string signed_payload(std::string_view method, std::string_view target, std::string_view content_type,
                           std::string_view body) {
  if (method == "GET") {
    auto question = target.find('?');
    return question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
  }
  if (method != "POST" || body.empty()) return "";
  std::string type;
  for (char c : content_type) type += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type.starts_with("multipart/form-data")) return "[object FormData]";
  if (net::is_json_content_type(content_type)) {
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
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace kestro::fakes
