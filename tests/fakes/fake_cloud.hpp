// The maker's cloud as the pages use it, with its push service and object
// storage, on one FakeSite: every cloud route under "/kestro-agi" answers the
// envelope {success, data, errCode, errMessage}, checks the pages' signature
// and log-in token, keeps the user's state, and records every request. The
// control routes under "/__control" script replies and faults and read the
// records (README.md lists them).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "fakes/fake_push.hpp"
#include "fakes/fake_site.hpp"
#include "util/json.hpp"

namespace kestro::fakes {

inline constexpr std::string_view cloud_prefix = "/kestro-agi";
inline constexpr std::string_view default_login_code = "246810";
inline constexpr std::string_view object_bucket = "kestro-fake";

struct FakeCloudOptions {
  std::string login_code = std::string(default_login_code);
  std::string signing_key;  // empty: the build's signing constant
};

// Eleven digits, "1" then 3 to 9: the numbers the login view accepts.
bool valid_mobile(std::string_view mobile);

class FakeCloud {
 public:
  explicit FakeCloud(FakeCloudOptions options = {});
  ~FakeCloud();

  std::expected<void, std::string> start(std::uint16_t port = 0);
  void stop();
  void wait() { site_.wait(); }

  std::string base_url() const { return site_.base_url(); }  // what KESTRO_CLOUD_BASE names
  std::string api_url() const;                                // base + "/kestro-agi"
  std::string push_url() const;
  std::string object_store_url() const;  // the object store's endpoint: objects at "/<key>"
  std::string control_url() const;
  const std::string& login_code() const;

  util::Json requests() const;  // as GET /__control/requests answers

  struct State;

 private:
  FakeSite site_;
  FakePush push_;
  std::shared_ptr<State> state_;
};

}  // namespace kestro::fakes
