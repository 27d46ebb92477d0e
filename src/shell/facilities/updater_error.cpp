/*
 * Words the errors of failed requests and renders an error for the log. from_http and from_status
 * put the caller's phrase in front of the transfer's own text or the HTTP status, and diagnostic
 * later wraps that finished text in the name of its kind.
 */
#include "shell/facilities/updater_error.hpp"

#include "net/http_client.hpp"
#include "net/status_text.hpp"
#include "util/json.hpp"

namespace kestro::shell::facilities {

std::string_view to_string(UpdaterErrorKind kind) {
  switch (kind) {
    case UpdaterErrorKind::config: return "Config";
    case UpdaterErrorKind::request: return "Request";
    case UpdaterErrorKind::status: return "Status";
    case UpdaterErrorKind::decode: return "Decode";
    case UpdaterErrorKind::manifest: return "Manifest";
    case UpdaterErrorKind::signature: return "Signature";
    case UpdaterErrorKind::io: return "Io";
    case UpdaterErrorKind::install: return "Install";
  }
  // Reached only by a value outside the enumerators; with no default label, the compiler can still
  // warn about a kind that has no case.
  return "Unknown";
}

std::string UpdaterError::diagnostic() const {
  // The JSON form escapes quotes and line breaks inside the text, so one error stays on one log
  // line.
  std::string quoted = util::to_json_text(util::Json(text));
  if (kind == UpdaterErrorKind::status)
    return std::string(to_string(kind)) + " { code: " + std::to_string(status) + ", text: " + quoted + " }";
  return std::string(to_string(kind)) + "(" + quoted + ")";
}

UpdaterError UpdaterError::from_http(std::string_view what, const net::HttpError& error) {
  // Connection failures and time-outs already say "Connection" / "timeout".
  return make(UpdaterErrorKind::request, std::string(what) + " (curl): " + error.text);
}

UpdaterError UpdaterError::from_status(std::string_view what, int status) {
  return {UpdaterErrorKind::status, std::string(what) + ": HTTP status " + net::status_text(status), status};
}

}  // namespace kestro::shell::facilities
