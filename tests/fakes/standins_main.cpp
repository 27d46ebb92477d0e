// Stand-ins for the maker's servers, for trying the application on a machine
// that cannot reach them (`make run`). Serves on 127.0.0.1 what the
// application downloads at start: the agent service archive of every version
// the application can ask for (holding the fake service executable given as
// the first argument) and the safety-executor skill sample; and the maker's
// cloud with its push service and object storage. Once it serves it prints,
// in one write: the login code a newcomer can use with any valid mobile
// number, a JSON line with every address, and the environment assignments
// that point the application at it (README.md). Then it serves until it is
// ended or the process that started it goes away.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "core/maker_addresses.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_download_server.hpp"
#include "support/test_env.hpp"
#include "support/zip_builder.hpp"
#include "zoduz/service_files.hpp"
#include "zoduz/version_mapping.hpp"

namespace {

using namespace kestro;

constexpr std::string_view windows_prefix = "kestro-windows-";

std::string safety_sample() {
  return "---\nname: safety-executor\ndescription: Local stand-in of the safety-executor skill.\n---\n\n"
         "# Safety executor\n\nServed by the local stand-ins; the real skill comes from the maker's server.\n";
}

}  // namespace

int main(int argc, char** argv) {
  fakes::FakeCloudOptions cloud_options;
  if (argc == 4 && std::string_view(argv[2]) == "--login-code") cloud_options.login_code = argv[3];
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s <fake service executable> [--login-code NNNNNN]\n", argv[0]);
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

  const std::string service = kestro::testing::read_bytes(argv[1]);
  if (service.empty()) {
    std::fprintf(stderr, "cannot read the fake service executable %s\n", argv[1]);
    return 1;
  }
  auto mapping = zoduz::read_version_mapping(zoduz::embedded_version_mapping);
  if (!mapping) {
    std::fprintf(stderr, "the embedded version mapping does not read: %s\n", mapping.error().c_str());
    return 1;
  }

  const std::string archive = kestro::testing::ZipBuilder().add("kestro.exe", service, 0755).bytes();
  std::map<std::string, fakes::FakeFile> files;
  for (const auto& [key, app_versions] : mapping->version_mapping) {
    if (!key.starts_with(windows_prefix)) continue;
    files[fakes::service_archive_route(key.substr(windows_prefix.size()))] =
        fakes::FakeFile{.body = archive, .content_type = "application/zip"};
  }
  files[fakes::safety_sample_route] = fakes::FakeFile{.body = safety_sample(), .content_type = "text/markdown"};

  fakes::FakeDownloadServer server(std::move(files));
  fakes::FakeCloud cloud(cloud_options);
  if (auto started = cloud.start(); !started) {
    std::fprintf(stderr, "the fake cloud does not start: %s\n", started.error().c_str());
    return 1;
  }
  const util::Json addresses{{"login_code", cloud.login_code()},     {"cloud_base", cloud.base_url()},
                             {"cloud_api", cloud.api_url()},          {"download_base", server.base_url()},
                             {"push_url", cloud.push_url()},          {"object_store", cloud.object_store_url()},
                             {"control", cloud.control_url()}};
  const std::string banner = "Login code for any valid mobile number: " + cloud.login_code() + "\n" +
                             util::to_json_text(addresses) + "\n" + core::cloud_base_env + "=" + cloud.base_url() +
                             "\n" + core::download_base_env + "=" + server.base_url() + "\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  int signal_number = 0;
  ::sigwait(&ending, &signal_number);
  return 0;
}
