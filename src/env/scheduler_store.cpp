/*
 * Defines the scheduler store's two sentinel errors once, for all callers to match against.
 */
#include "env/scheduler_store.h"

namespace zedod::env {

const base::Error kErrSchedulerStoreFull = base::Error::Sentinel("cron scheduler store full");
const base::Error kErrSchedulerLockLost = base::Error::Sentinel("cron scheduler lock lost");

}  // namespace zedod::env
