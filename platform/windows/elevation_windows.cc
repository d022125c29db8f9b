#include "platform/elevation.h"

namespace plenda {

// The "runas" verb elevates the user's own token: the elevated command
// already is the user who asked.
Result<void> act_for_requesting_user() { return {}; }

}  // namespace plenda
