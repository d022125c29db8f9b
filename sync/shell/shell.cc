#include "sync/shell/shell.h"

namespace plenda {

// The registry store and the sync-root registration are not built yet.
Result<void> register_command() {
  return fail("la commande « register » n'est pas encore disponible");
}
Result<void> unregister_command() {
  return fail("la commande « unregister » n'est pas encore disponible");
}

}  // namespace plenda
