// plenda-devserver: the stand-in document server, for the demo and by hand.
//
//   plenda-devserver [--tree DIR] [--host H] [--port N] [--token T]
//                    [--page-size N] [--cert FILE --key FILE]

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "devserver/dev_server.h"

namespace {

// Set only from the signal handler and read by the wait loop in main; sig_atomic_t keeps the
// handler's write a single indivisible store.
volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

// Prints the synopsis and gives exit status 2, which main returns for any flag it does not know.
int usage() {
  std::fprintf(stderr,
               "usage: plenda-devserver [--tree DIR] [--host H] [--port N] [--token T] "
               "[--page-size N] [--cert FILE --key FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  plenda::devserver::Options options;
  std::string tree;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Every flag takes a value, so a flag given last without one is a usage error.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (flag == "--tree") {
      tree = value;
    } else if (flag == "--host") {
      options.host = value;
    } else if (flag == "--port") {
      // atoi gives 0 for text that is not a number, which asks for any free port.
      options.port = std::atoi(value.c_str());
    } else if (flag == "--token") {
      options.token = value;
    } else if (flag == "--page-size") {
      options.page_size = std::strtoul(value.c_str(), nullptr, 10);
    } else if (flag == "--cert") {
      options.cert_path = value;
    } else if (flag == "--key") {
      options.key_path = value;
    } else {
      return usage();
    }
  }
  plenda::devserver::DevServer server(options);
  // Content is seeded before start, so the server holds it from the first request it answers.
  if (!tree.empty()) {
    if (auto seeded = server.seed_from_tree(tree); !seeded) {
      std::fprintf(stderr, "%s\n", seeded.error().message().c_str());
      return 1;
    }
  }
  if (auto started = server.start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  // Handlers are installed only once the server runs; the loop then sleeps until SIGINT or SIGTERM
  // sets the flag, and returning from main destroys the server.
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
  std::printf("URL: %s\nToken: %s\n", server.url().c_str(), server.token().c_str());
  std::fflush(stdout);
  while (!stop_requested) pause();
  return 0;
}
