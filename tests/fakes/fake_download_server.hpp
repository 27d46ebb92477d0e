// The maker's download server as the application uses it: skill archives
// under /kestro/skills/ and the safety-rules sample. Files are named when
// the server is made; their answers can be changed while it runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fakes/fake_http_server.hpp"

namespace kestro::fakes {

struct FakeFile {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::string location;  // sent as Location when not empty (redirects)
};

inline constexpr const char* safety_sample_route = "/kestro/skills/safety-executor/SKILL.md";
inline std::string skill_archive_route(const std::string& id) { return "/kestro/skills/" + id + ".zip"; }

class FakeDownloadServer {
 public:
  // Serves `files` (path to answer) on a free port of 127.0.0.1.
  explicit FakeDownloadServer(std::map<std::string, FakeFile> files);

  // Replaces the answer of a path given at construction.
  void set(const std::string& path, FakeFile file);

  std::string base_url() const { return http_.base_url(); }
  std::size_t hits(std::string_view path) const { return http_.count(path); }
  std::size_t total_hits() const { return http_.requests().size(); }
  FakeHttpServer& http() { return http_; }

 private:
  struct Files {
    std::mutex mutex;
    std::map<std::string, FakeFile> by_path;
  };
  std::shared_ptr<Files> files_ = std::make_shared<Files>();
  FakeHttpServer http_;
};

}  // namespace kestro::fakes
