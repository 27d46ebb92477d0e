// The signature of the pages' cloud requests, as the cloud checks it: the
// payload text a page signs for a request, and the upper-case hex MD5 of
// timestamp + payload + nonce + signing constant; and the object store's V1
// request signature, which its uploads carry.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::fakes {

// What the page signed: a GET signs its query (the target after the first
// "?"); a POST the page's text form of its body value, which for the JSON
// object every JSON route sends is "[object Object]" and for a form upload
// "[object Object]" too, since the page signs the fields object it turns into
// the form; an absent body and any other method sign "".
std::string signed_payload(std::string_view method, std::string_view target, std::string_view content_type,
                           std::string_view body);

std::string cloud_sign(std::string_view timestamp, std::string_view payload, std::string_view nonce,
                       std::string_view signing_key);

// The object store's V1 string to sign: method, Content-MD5, Content-Type and
// the date (the x-oss-date header where there is one, else Date), one line
// each; then every x-oss-* header as "name:value" (name lower-cased, value
// trimmed, sorted by name), one line each; then the resource "/bucket/key".
std::string oss_string_to_sign(std::string_view method, const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view resource);

// Base64 of HMAC-SHA1 of the string to sign under the access key secret; the
// request carries it as "Authorization: OSS <access key id>:<signature>".
std::string oss_signature(std::string_view secret, std::string_view string_to_sign);

}  // namespace kestro::fakes
