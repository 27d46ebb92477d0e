// What the updater reports when a step fails: a display text (one sentence a
// caller may show or match words in) and a diagnostic form for the log.
//
// The display texts keep the words callers look for: a manifest that cannot
// be read says "decode", a failed connection says "Connection", a time-out
// says "timeout", a refused status carries the status code, and every other
// transfer failure names "curl", the library that made the request.
#pragma once

#include <string>
#include <string_view>

namespace kestro::net {
struct HttpError;
}

namespace kestro::shell::facilities {

enum class UpdaterErrorKind {
  config,     // the updater's settings cannot be used
  request,    // the transfer failed (connection, time-out, TLS, protocol)
  status,     // the server answered with a status outside 200..299
  decode,     // the release manifest is no usable JSON
  manifest,   // the manifest is readable but offers nothing for this machine
  signature,  // the public key or the release's signature does not hold
  io,         // a file or process step on this machine failed
  install,    // the release could not be put in place or started
};

struct UpdaterError {
  UpdaterErrorKind kind = UpdaterErrorKind::io;
  std::string text;  // the display text
  int status = 0;    // for `status`: the HTTP status code

  const std::string& display() const { return text; }
  // Kind and inner values, e.g. Status { code: 404, text: "..." }.
  std::string diagnostic() const;

  static UpdaterError make(UpdaterErrorKind kind, std::string text) { return {kind, std::move(text), 0}; }
  // A failed transfer, worded as described above; `what` names the request.
  static UpdaterError from_http(std::string_view what, const net::HttpError& error);
  // A status outside success: "<what>: HTTP status 404 Not Found".
  static UpdaterError from_status(std::string_view what, int status);
};

std::string_view to_string(UpdaterErrorKind kind);

}  // namespace kestro::shell::facilities
