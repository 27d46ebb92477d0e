// Serves the office routes of a headless application on a free loopback port
// for a load generator: prints the port on one line, then serves until
// SIGTERM or SIGINT.
//   kestro_office_serve [workers]
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "net/http_server.hpp"
#include "office/office_server.hpp"
#include "shell/headless/headless_backend.hpp"

using namespace kestro;

int main(int argc, char** argv) {
  const unsigned workers = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : shell::App::Options{}.workers;
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before any thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string pattern = (std::filesystem::temp_directory_path() / "kestro-office-serve-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path root = pattern;
  shell::Paths paths;
  paths.home = paths.app_data = paths.app_local_data = paths.app_config = paths.app_log = paths.resource = paths.temp =
      paths.runtime = root;
  int status = 0;
  {
    shell::App::Options options;
    options.workers = workers;
    shell::App app(std::make_unique<shell::headless::HeadlessBackend>(), paths, options);
    auto holder = std::make_shared<core::OfficeStateHolder>();
    net::HttpServer server(app.runtime().worker_executors(), office::build_office_router({&app, holder, {}}));
    if (auto bound = server.bind("127.0.0.1", 0); !bound) {
      std::fprintf(stderr, "bind: %s\n", bound.error().c_str());
      status = 1;
    } else {
      auto serving = boost::asio::co_spawn(app.runtime().io(), server.serve(), boost::asio::use_future);
      std::printf("%u\n", server.local_port());
      std::fflush(stdout);
      int signal_number = 0;
      sigwait(&stop_signals, &signal_number);
      server.stop();
      serving.wait();
    }
  }
  std::filesystem::remove_all(root);
  return status;
}
