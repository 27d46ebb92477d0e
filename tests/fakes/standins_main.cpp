// Stand-ins for the maker's servers, for trying the application on a machine
// that cannot reach them (`make run`). Serves on 127.0.0.1 what the
// application downloads at start: the agent service archive of every version
// the application can ask for (holding the fake service executable given as
// the first argument) and the safety-executor skill sample; the update
// manifest (by default no newer release; `--updates` offers one, slowly, or
// makes the manifest missing); and the maker's cloud with its push service
// and object storage. Once it serves it prints,
// in one write: the login code a newcomer can use with any valid mobile
// number, a JSON line with every address, and the environment assignments
// that point the application at it (README.md). Then it serves until it is
// ended or the process that started it goes away.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "build_settings.hpp"
#include "core/maker_addresses.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_download_server.hpp"
#include "fakes/test_signer.hpp"
#include "shell/facilities/updater_config.hpp"
#include "support/test_env.hpp"
#include "support/zip_builder.hpp"
#include "zoduz/service_files.hpp"
#include "zoduz/version_mapping.hpp"

namespace {

using namespace kestro;

constexpr std::string_view windows_prefix = "kestro-windows-";
constexpr const char* manifest_route = "/kestro/updates/latest.json";

std::string safety_sample() {
  return "---\nname: safety-executor\ndescription: Local stand-in of the safety-executor skill.\n---\n\n"
         "# Safety executor\n\nServed by the local stand-ins; the real skill comes from the maker's server.\n\n"
         "## Controlled operations\n\n<CONTROLLED_OPERATIONS>\n</CONTROLLED_OPERATIONS>\n\n"
         "## High-risk principles\n\n<HIGH_RISK_PRINCIPLES>\n</HIGH_RISK_PRINCIPLES>\n";
}

// What the update manifest offers.
enum class Updates { none, newer, newer_unsized, missing };

std::optional<Updates> updates_mode(std::string_view text) {
  if (text == "none") return Updates::none;
  if (text == "newer") return Updates::newer;
  if (text == "newer-unsized") return Updates::newer_unsized;
  if (text == "missing") return Updates::missing;
  return std::nullopt;
}

// The running version with its last number one higher.
std::string next_version(std::string_view running) {
  const auto dot = running.rfind('.');
  const std::string_view last = running.substr(dot + 1);
  unsigned n = 0;
  std::from_chars(last.data(), last.data() + last.size(), n);
  return std::string(running.substr(0, dot + 1)) + std::to_string(n + 1);
}

// A release the updater can install: a program "kestro" that answers the
// install's check run with `version`, confirms its first start as the
// program does (the install state without its trial), notes in the profile's
// home that the update started it, and ends; and a megabyte of bytes that do
// not compress, so the download takes a while at the stand-in's pace.
std::string release_archive(const std::string& version) {
  const std::string program =
      "#!/bin/sh\n# The stand-ins' release.\n"
      "if [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\n"
      "here=$(dirname \"$0\")\n"
      "if [ -n \"$KESTRO_RELEASE_TRIAL\" ]; then\n"
      "  printf '{}' > \"$here/../.confirm\" && mv \"$here/../.confirm\" \"$here/../release-state.json\"\n"
      "fi\n"
      "printf '%s\\n' \"$*\" >> \"$HOME/standin-release-started\"\n";
  std::string padding(1 << 20, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : padding) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return kestro::testing::ZipBuilder().add("kestro", program, 0755).add("padding.bin", padding).bytes();
}

// A pause between the release's pieces of 16 KiB: about 2.5 s for the whole
// file, so a page sees its progress move.
constexpr std::chrono::milliseconds release_pace{40};

// With a folder: the release stops before its first byte until the file
// "start" is there, and before its second half until "half" is.
std::vector<fakes::FakeFile::Hold> release_holds_in(const std::filesystem::path& folder, std::size_t size) {
  if (folder.empty()) return {};
  return {{0, folder / "start"}, {size / 2, folder / "half"}};
}

}  // namespace

int main(int argc, char** argv) {
  fakes::FakeCloudOptions cloud_options;
  Updates updates = Updates::none;
  std::filesystem::path release_holds;
  bool usage_ok = argc >= 2;
  for (int i = 2; usage_ok && i < argc; i += 2) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) usage_ok = false;
    else if (option == "--login-code") cloud_options.login_code = argv[i + 1];
    else if (option == "--updates" && updates_mode(argv[i + 1])) updates = *updates_mode(argv[i + 1]);
    else if (option == "--release-holds") release_holds = argv[i + 1];
    else usage_ok = false;
  }
  if (!usage_ok) {
    std::fprintf(stderr,
                 "usage: %s <fake service executable> [--login-code NNNNNN] "
                 "[--updates none|newer|newer-unsized|missing] [--release-holds FOLDER]\n",
                 argv[0]);
    return 2;
  }
  // Blocked before any thread starts, so every thread leaves them to sigwait.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  // Never outlive the script that started us.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) return 0;

  std::string service = kestro::testing::read_bytes(argv[1]);
  if (service.empty()) {
    std::fprintf(stderr, "cannot read the fake service executable %s\n", argv[1]);
    return 1;
  }
  auto mapping = zoduz::read_version_mapping(zoduz::embedded_version_mapping);
  if (!mapping) {
    std::fprintf(stderr, "the embedded version mapping does not read: %s\n", mapping.error().c_str());
    return 1;
  }

  // One archive serves every version: the program is a sanitized one of
  // over 100 MB, and a copy per version made every start slow.
  const auto archive = std::make_shared<const fakes::FakeFile>(fakes::FakeFile{
      .body = kestro::testing::ZipBuilder().add("kestro.exe", std::move(service), 0755).bytes(),
      .content_type = "application/zip"});
  std::map<std::string, std::shared_ptr<const fakes::FakeFile>> files;
  for (const auto& [key, app_versions] : mapping->version_mapping) {
    if (!key.starts_with(windows_prefix)) continue;
    files[fakes::service_archive_route(key.substr(windows_prefix.size()))] = archive;
  }
  const auto file = [](fakes::FakeFile f) { return std::make_shared<const fakes::FakeFile>(std::move(f)); };
  files[fakes::safety_sample_route] = file({.body = safety_sample(), .content_type = "text/markdown"});
  // The manifest names the release by the server's address, known once it serves.
  const std::string release_route =
      "/kestro/updates/kestro-" + std::string(shell::facilities::updater_target) + ".zip";
  files[manifest_route] = file({.status = updates == Updates::missing ? 404 : 204});
  files[release_route] = file({.status = 404});

  fakes::FakeDownloadServer server(std::move(files));
  fakes::TestSigner signer;
  std::optional<std::string> offered;
  if (updates == Updates::newer || updates == Updates::newer_unsized) {
    offered = next_version(build::version);
    const std::string release = release_archive(*offered);
    const util::Json manifest = {
        {"version", *offered},
        {"notes", "更新内容：\n1. 本地替身提供的演示版本"},
        {"pub_date", "2026-01-01T00:00:00Z"},
        {"platforms",
         {{std::string(shell::facilities::updater_target),
           {{"url", server.base_url() + release_route}, {"signature", signer.sign(release)}}}}}};
    server.set(manifest_route, fakes::FakeFile{.body = manifest.dump(), .content_type = "application/json"});
    server.set(release_route, fakes::FakeFile{.body = release,
                                              .content_type = "application/zip",
                                              .declare_length = updates == Updates::newer,
                                              .piece_pause = release_pace,
                                              .holds = release_holds_in(release_holds, release.size())});
  }
  fakes::FakeCloud cloud(cloud_options);
  if (auto started = cloud.start(); !started) {
    std::fprintf(stderr, "the fake cloud does not start: %s\n", started.error().c_str());
    return 1;
  }
  const util::Json addresses{{"login_code", cloud.login_code()},     {"cloud_base", cloud.base_url()},
                             {"cloud_api", cloud.api_url()},          {"download_base", server.base_url()},
                             {"push_url", cloud.push_url()},          {"object_store", cloud.object_store_url()},
                             {"control", cloud.control_url()},        {"update_pubkey", signer.public_key_setting()},
                             {"update_version", offered ? util::Json(*offered) : util::Json()}};
  const std::string banner = "Login code for any valid mobile number: " + cloud.login_code() + "\n" +
                             util::to_json_text(addresses) + "\n" + core::cloud_base_env + "=" + cloud.base_url() +
                             "\n" + core::download_base_env + "=" + server.base_url() + "\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  int signal_number = 0;
  ::sigwait(&ending, &signal_number);
  return 0;
}
