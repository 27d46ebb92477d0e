// The maker's update server as the updater uses it: the release manifest
// and one release file, each answering what the test scripted (status,
// body, a streamed body that breaks off, or no answer at all).
#pragma once

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "util/json.hpp"

namespace kestro::fakes {

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  // Stream the body in pieces of this size (sent chunked, so with no
  // announced length); 0 sends it whole with its Content-Length.
  std::size_t piece_size = 0;
  // With piece_size: break the connection off after this many bytes.
  std::size_t break_after = std::numeric_limits<std::size_t>::max();
  // Never answer; the request waits until the server goes (for time-outs).
  bool hold = false;
};

class FakeUpdateServer {
 public:
  static constexpr const char* manifest_route = "/kestro/updates/latest.json";
  static constexpr const char* release_route = "/kestro/updates/kestro-linux-x86_64.zip";

  FakeUpdateServer();
  ~FakeUpdateServer();

  void set_manifest(ScriptedReply reply);
  void set_release(ScriptedReply reply);

  std::string manifest_url() const { return http_.base_url() + manifest_route; }
  std::string release_url() const { return http_.base_url() + release_route; }
  std::size_t manifest_hits() const { return http_.count(manifest_route); }
  std::size_t release_hits() const { return http_.count(release_route); }

  // A manifest offering `version` for linux-x86_64 at the release route, with
  // `extra` merged in at the top level ("notes", "type", ...).
  std::string manifest_for(const std::string& version, const std::string& signature,
                           const util::Json& extra = util::Json::object()) const;

  // What the routes answer, shared with their handlers.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  FakeHttpServer http_;
};

}  // namespace kestro::fakes
