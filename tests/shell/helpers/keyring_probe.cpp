// One start of the application's store against the session's real keyring:
// `keyring_probe ROOT set KEY VALUE`, `keyring_probe ROOT get KEY` or
// `keyring_probe ROOT leave` (asks for the key and ends at once, as a quit
// does). `get` ends once the start's keyring requests have ended. The store's folders are ROOT/data and ROOT/config. Prints one line;
// exits 0 when the store opened, 3 when it is not available yet, 4 on any
// other failure.
#include <cstdio>
#include <string>
#include <thread>

#include "shell/store.hpp"

using namespace kestro;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path root = argv[1];
  const std::string command = argv[2];
  shell::Paths paths;
  paths.app_data = root / "data";
  paths.app_config = root / "config";
  shell::StoreRegistry registry(paths);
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
  if (command == "get" && argc == 4) {
    auto value = (*store)->get(argv[3]);
    // What the start does with the keyring in the background (a key file
    // moving into it) ends before this start does.
    while (registry.asking_keyring()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("%s\n", value ? value->dump().c_str() : "absent");
    return 0;
  }
  return 2;
}
