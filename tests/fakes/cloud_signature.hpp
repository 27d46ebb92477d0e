// The signature of the pages' cloud requests, as the cloud checks it: the
// payload text a page signs for a request, and the upper-case hex MD5 of
// timestamp + payload + nonce + signing constant.
#pragma once

#include <string>
#include <string_view>

namespace kestro::fakes {

// What the page signed: a GET signs its query (the target after the first
// "?"); a POST the page's text form of its body value, which for the JSON
// object every JSON route sends is "[object Object]" and for a form upload
// "[object FormData]"; an absent body and any other method sign "".
std::string signed_payload(std::string_view method, std::string_view target, std::string_view content_type,
                           std::string_view body);

std::string cloud_sign(std::string_view timestamp, std::string_view payload, std::string_view nonce,
                       std::string_view signing_key);

}  // namespace kestro::fakes
