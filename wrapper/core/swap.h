// The staged swap: at the start of window mode, a release that the updater
// staged (staged_release.h) moves into the payload directory. Every failure
// here is silent; what the swap did, or why it waits, goes into the event log.
//
// Threads: blocking; the flow thread.
#pragma once

#include "event_log.h"
#include "manifest.h"
#include "settings.h"
#include "store.h"
#include "platform/lock.h"

namespace tarvo {

// Window mode, first step of the flow. Under the update lock, taken without
// waiting (skipped when it is busy): completes or undoes what an interrupted
// installation, update or swap left (recovery.h), then swaps a ready pending
// update in, unless a process still runs from the payload directory. The
// copy it replaces is kept for the update's trial (trial.h). A swap, and one
// that waits (lock busy, the application running), go into `log`.
//
// A staged release that the publisher has halted or withdrawn since it was
// staged is not swapped in but removed. What decides is the fresher of
// `fetched` (what the service answered at this start; null when it was not
// asked or did not answer) and the kept manifest (kept_manifest.h, verified
// under the key of `settings`): the service's word reaches a staged copy
// before it is ever opened, and the kept one while the service is down.
void applyPendingUpdate(const Store& store, const EventLog& log = EventLog(),
                        const Settings& settings = builtInSettings(), const manifest* fetched = nullptr);
// The swap itself: moves the staged release (stagedRelease) into the payload
// directory, keeping the copy it replaces for the update's trial, and records
// its version; nothing while the application runs from the payload directory.
// The caller holds the update lock (`held`) and has run recovery. True once
// swapped. The swap, or why it waits or failed, goes into `log`. A release
// that the fresher of `fetched` and the kept manifest halts or has withdrawn
// is removed instead (update_policy.h, stopsStaged).
bool swapPending(const UpdateLock& held, const Store& store, const EventLog& log = EventLog(),
                 const Settings& settings = builtInSettings(), const manifest* fetched = nullptr);

}  // namespace tarvo
