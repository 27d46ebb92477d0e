// The maker's download server as the application uses it: skill archives
// under /kestro/skills/, the safety-rules sample and the agent service's
// archives under /kestro/zoduz/. Files are named when the server is made;
// their answers can be changed while it runs. Every path answers GET and
// HEAD; a GET with "Range: bytes=N-" gets 206 (or 416 past the end) unless
// the file is told otherwise, and each file can be told to misbehave.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace kestro::fakes {

struct FakeFile {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::string location;  // sent as Location when not empty (redirects)

  // Fault modes.
  bool honour_range = true;     // false: a ranged GET gets 200 and the whole body
  bool declare_length = true;   // false: the body goes out chunked, without a length
  std::optional<std::uint64_t> cut_after;    // the connection breaks after this many body bytes
  std::optional<std::uint64_t> stall_after;  // no byte follows this many, the connection stays open
  std::optional<int> head_status;            // HEAD's status when it differs from GET's
  bool head_declares_length = true;          // false: HEAD answers without a length
  std::optional<std::string> head_body;      // HEAD announces this body's length instead
  // A 206 that starts here instead of where the request asked.
  std::optional<std::uint64_t> range_first_override;

  // A slow server: the body goes out in pieces of 16 KiB with this pause
  // before each piece after the first, its length announced unless
  // `declare_length` is false.
  std::chrono::milliseconds piece_pause{0};

  // The body stops before byte `at` until the file `release` exists: a test
  // holds a download where it looks at it, and lets it go on by making the file.
  struct Hold {
    std::uint64_t at = 0;
    std::filesystem::path release;
  };
  std::vector<Hold> holds;
};

inline constexpr const char* safety_sample_route = "/kestro/skills/safety-executor/SKILL.md";
inline std::string skill_archive_route(const std::string& id) { return "/kestro/skills/" + id + ".zip"; }
inline std::string service_archive_route(const std::string& version) {
  return "/kestro/zoduz/kestro-windows-" + version + ".zip";
}

class FakeDownloadServer {
 public:
  // Serves `files` (path to answer) on a free port of 127.0.0.1.
  explicit FakeDownloadServer(std::map<std::string, FakeFile> files);
  // The same, where one file may answer several paths without a copy of its body.
  explicit FakeDownloadServer(std::map<std::string, std::shared_ptr<const FakeFile>> files);

  // Replaces the answer of a path given at construction.
  void set(const std::string& path, FakeFile file);

  std::string base_url() const { return http_.base_url(); }
  std::size_t hits(std::string_view path) const { return http_.count(path); }
  std::size_t total_hits() const { return http_.requests().size(); }
  // Every request in arrival order, with its method and Range header.
  std::vector<RecordedRequest> requests() const { return http_.requests(); }
  FakeHttpServer& http() { return http_; }

 private:
  struct Files {
    std::mutex mutex;
    // Shared, so a request takes the file without copying its body.
    std::map<std::string, std::shared_ptr<const FakeFile>> by_path;
  };
  std::shared_ptr<Files> files_ = std::make_shared<Files>();
  FakeHttpServer http_;
};

}  // namespace kestro::fakes
