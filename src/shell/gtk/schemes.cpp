#include "shell/gtk/schemes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <libsoup/soup.h>

#include "shell/gtk/page_origin.hpp"

namespace kestro::shell::gtk {

namespace {

using Services = std::shared_ptr<const SchemeServices>;

void free_services(gpointer data) { delete static_cast<Services*>(data); }

void respond(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body,
             const std::string& allow_origin = {}) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // WebKit's fetch reads the type from the headers, not from the response's
  // own content type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (!allow_origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool from_localhost(WebKitURISchemeRequest* request, const char* scheme) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  return origin_of(uri ? uri : "") == std::string(scheme) + "://localhost";
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const Services& services = *static_cast<Services*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw_path && *raw_path ? raw_path : "/";
  if (!from_localhost(request, page_scheme)) {
    auto missing = AssetResponse::not_found(path);
    respond(request, missing.status, missing.content_type, std::move(missing.body));
    return;
  }
  AssetResponse answer = services->assets ? services->assets(path) : AssetResponse::not_found(path);
  respond(request, answer.status, answer.content_type, std::move(answer.body));
}

std::string content_type_of(const std::string& file, const std::string& head) {
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(file.c_str(), reinterpret_cast<const guchar*>(head.data()), head.size(), &uncertain);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  std::string out = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);
  return out;
}

std::expected<std::string, std::string> read_regular_file(const std::string& path) {
  // The path is canonical already; O_NOFOLLOW and the fstat keep a file
  // swapped for a link or a device since the check from being read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::string("cannot open ") + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("not a regular file: " + path);
  }
  std::string body;
  body.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected("cannot read " + path);
    }
    if (n == 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return body;
}

void serve_file(WebKitURISchemeRequest* request, gpointer data) {
  const Services& services = *static_cast<Services*>(data);
  if (!from_localhost(request, file_scheme)) {
    respond(request, 404, "text/plain", "unknown host");
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  auto file = services->scope.resolve(raw_path ? raw_path : "");
  // Refusals carry the header too, so our pages see why a file did not load.
  if (!file) {
    respond(request, file.error().status, "text/plain", file.error().message, services->page_origin);
    return;
  }
  auto body = read_regular_file(file->string());
  if (!body) {
    respond(request, 403, "text/plain", body.error(), services->page_origin);
    return;
  }
  std::string type = content_type_of(file->string(), body->substr(0, 4096));
  respond(request, 200, type, std::move(*body), services->page_origin);
}

}  // namespace

void register_schemes(WebKitWebContext* context, std::shared_ptr<const SchemeServices> services) {
  webkit_web_context_register_uri_scheme(context, page_scheme, serve_page, new Services(services), free_services);
  webkit_web_context_register_uri_scheme(context, file_scheme, serve_file, new Services(services), free_services);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, page_scheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, file_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, file_scheme);
}

}  // namespace kestro::shell::gtk
