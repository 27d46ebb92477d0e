#include "app/exit_signals.hpp"
#include "app/run.hpp"
#include "net/proxy_choice.hpp"
#include "releases/release_start.hpp"

namespace {

// The loader runs this before the initialiser of any library, and libraries
// start threads of their own while they load (the JavaScript engine does):
// every thread is then born with the exit signals blocked, so only the exit
// handling's watcher can take them.
void block_before_libraries(int, char**, char**) { kestro::app::block_exit_signals(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*early_block)(int, char**, char**) = block_before_libraries;

}  // namespace

int main(int argc, char** argv) {
  // First of all, while the libraries' threads are still idle: the C
  // library sets up the environment only after the loader's early hook.
  kestro::net::exempt_loopback_from_proxy_variables();
  const kestro::releases::StartRules rules = kestro::app::release_start_rules();
  if (auto answered = kestro::releases::answer_check_run(argc, argv, rules)) return *answered;
  kestro::releases::hand_over_to_newer_release(argc, argv, rules);
  return kestro::releases::start_installed_release(kestro::app::run(argc, argv), argc, argv);
}
