#include "sync/serve/serve.h"

namespace plenda {

// The sync-root filesystem is not built yet; say so rather than pretend.
Result<void> serve() { return fail("la commande « serve » n'est pas encore disponible"); }

}  // namespace plenda
