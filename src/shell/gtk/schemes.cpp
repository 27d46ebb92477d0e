#include "shell/gtk/schemes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include "shell/gtk/page_origin.hpp"
#include "shell/paths.hpp"

namespace kestro::shell::gtk {

namespace {

using Services = std::shared_ptr<const SchemeServices>;

void free_services(gpointer data) { delete static_cast<Services*>(data); }

// Takes `stream`, which WebKit reads as it needs, off this thread.
void respond_with(WebKitURISchemeRequest* request, int status, const std::string& content_type, GInputStream* stream,
                  gint64 size, const std::string& allow_origin = {}) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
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
}

void respond(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body,
             const std::string& allow_origin = {}) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  respond_with(request, status, content_type, stream, size, allow_origin);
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

struct OpenedFile {
  int fd;
  gint64 size;
  std::string head;  // the first bytes, for the content type
};

// The file that lies at the canonical `path` now. O_NOFOLLOW and the
// descriptor's own path keep a file or folder swapped for a link since the
// check from being served; O_NONBLOCK, a FIFO swapped in from holding up the
// main loop.
std::expected<OpenedFile, std::string> open_regular_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::string("cannot open ") + path);
  auto refuse = [fd](std::string text) {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a regular file: " + path);
  if (opened_path(fd) != path) return refuse("path changed while it was opened: " + path);
  std::string head(4096, '\0');
  ssize_t n = 0;
  do n = ::pread(fd, head.data(), head.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return refuse("cannot read " + path);
  head.resize(static_cast<std::size_t>(n));
  return OpenedFile{fd, static_cast<gint64>(st.st_size), std::move(head)};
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
  auto opened = open_regular_file(file->string());
  if (!opened) {
    respond(request, 403, "text/plain", opened.error(), services->page_origin);
    return;
  }
  // Read by WebKit piece by piece as the page takes it: a file is never held
  // whole in memory, nor read on the main loop.
  const std::string type = content_type_of(file->string(), opened->head);
  respond_with(request, 200, type, g_unix_input_stream_new(opened->fd, TRUE), opened->size, services->page_origin);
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
