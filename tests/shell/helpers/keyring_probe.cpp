// One start of the application's store against the session's real keyring:
// `keyring_probe ROOT set KEY VALUE`, `keyring_probe ROOT get KEY`,
// `keyring_probe ROOT opens N KEY` (N opens at once, as the application's own
// callers make them, then a `get`), `keyring_probe ROOT leave` (asks for the
// key and ends at once, as a quit does) or `keyring_probe ROOT held W N` (W
// opens as a page's loads make them, prints "warm" and waits for a line on
// its input; N more, prints "done" and waits for another line, so the
// keyring daemon can be measured while this start is connected). `get` ends
// once the start's keyring requests have ended. The store's folders are
// ROOT/data and ROOT/config. Prints one line; exits 0 when the store opened,
// 3 when it is not available yet, 4 on any other failure.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "shell/store.hpp"

using namespace kestro;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path root = argv[1];
  const std::string command = argv[2];
  shell::Paths paths;
  paths.app_data = root / "data";
  paths.app_config = root / "config";
  // The one line printed is the answer; the log goes with the errors.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("probe"));
  shell::StoreRegistry registry(paths);
  if (command == "held" && argc == 5) {
    std::string line;
    for (const char* stage : {"warm", "done"}) {
      const int opens = std::atoi(stage == std::string("warm") ? argv[3] : argv[4]);
      for (int i = 0; i < opens; ++i) (void)registry.open("store.json", platform::KeyWait::bounded);
      std::printf("%s\n", stage);
      std::fflush(stdout);
      if (!std::getline(std::cin, line)) return 0;  // a script that failed ends this start too
    }
    return 0;
  }
  const char* get_key = command == "get" && argc == 4 ? argv[3] : nullptr;
  if (command == "opens" && argc == 5) {
    for (int i = std::atoi(argv[3]); i > 0; --i) (void)registry.open("store.json");
    while (registry.asking_keyring()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    get_key = argv[4];
  }
  if (command == "leave") {
    auto store = registry.open("store.json");
    std::printf("%s\n", store ? "opened" : store.error().c_str());
    return 0;
  }
  auto store = registry.open("store.json", platform::KeyWait::bounded);
  if (!store) {
    std::printf("%s\n", store.error().c_str());
    return store.error().starts_with("the store is not available yet: ") ? 3 : 4;
  }
  if (command == "set" && argc == 5) {
    (*store)->set(argv[3], argv[4]);
    if (auto saved = (*store)->save(); !saved) {
      std::printf("%s\n", saved.error().c_str());
      return 4;
    }
    std::printf("set\n");
    return 0;
  }
  if (get_key) {
    auto value = (*store)->get(get_key);
    // What the start does with the keyring in the background (a key file
    // moving into it) ends before this start does.
    while (registry.asking_keyring()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("%s\n", value ? value->dump().c_str() : "absent");
    return 0;
  }
  return 2;
}
