/*
 * Defines the sentinel errors for a full scheduler store and a lost lock.
 */
#include "aio/scheduler_store.h"

namespace zedod::aio {

const base::Error kErrSchedulerStoreFull = base::Error::Sentinel("cron scheduler store full");
const base::Error kErrSchedulerLockLost = base::Error::Sentinel("cron scheduler lock lost");

}  // namespace zedod::aio
