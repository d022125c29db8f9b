#include "base/console.h"
#include "sync/cli/commands.h"

int main(int argc, char** argv) {
  plenda::console_init();
  return plenda::run_plenda_sync(argc, argv);
}
