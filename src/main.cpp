#include "app/run.hpp"

int main(int argc, char** argv) { return kestro::app::run(argc, argv); }
