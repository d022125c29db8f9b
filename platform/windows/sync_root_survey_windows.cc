#include "platform/sync_root_survey.h"

namespace plenda {

// Placeholder states would come from CfGetPlaceholderInfo; not written yet.
Result<SyncRootSurvey> survey_sync_root(const std::string&) {
  return fail("« status » n'est pas encore disponible sous Windows.");
}

}  // namespace plenda
