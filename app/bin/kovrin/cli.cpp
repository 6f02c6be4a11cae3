#include "app/bin/kovrin/cli.hpp"

#include <cstdio>

namespace kovrin::cli {

int run_main(int, char**) {
  std::fputs("kovrin\n", stdout);
  return 0;
}

}  // namespace kovrin::cli
