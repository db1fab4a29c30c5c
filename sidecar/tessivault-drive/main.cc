// The drive program `tessivault-drive`.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "sidecar/tessivault-drive/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = tessivault::run_drive(argc > 0 ? argv[0] : "tessivault-drive", args);
  // Background transfers may still run: end without tearing down what they use.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
