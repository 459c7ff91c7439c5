// Recovery at start: the data directory read as a small journal, so that what
// an interrupted installation, update or swap left is completed or undone
// before anything else looks at it.
//
// Every entry of the data directory, and who may change it:
//
//   app/                     the payload directory: tarvo.app and the stamp;
//                            changes only by renames of whole directories
//   app/.payload_version     the stamp: the version of the payload beside it,
//                            written once that payload is complete and on disk;
//                            a copy of an earlier launcher gets it at the first
//                            recovery (below)
//   app/.payload_checksum    the manifest's checksum of the archive it came
//                            from, written before the stamp (absent in copies
//                            of earlier launchers); moves with the stamp
//   app/.payload_index       the release's per-file index (payload_index.h),
//                            unpacked with the archive or written by the delta
//                            road (delta.h); absent in copies of archives
//                            without one; the next update reads it, never trusts it
//   app.new/                 side directory: an installation's unpacking
//   app.old/                 the previous payload between a swap's two renames
//   app.previous/            the last copy that proved itself, kept (stamped)
//                            while app holds a newer one on trial (trial.h)
//   app.pending/             a staged update (stamped like the payload;
//                            staged_release.h reads and discards it)
//   app.pending.ready        its version; written only beside a complete
//                            app.pending, removed before app.pending is touched
//   app.download             the background updater's download, kept across
//                            its runs to be continued (bgupdate.h)
//   app.download.record      what app.download holds: its URL, the expected
//                            checksum, the server's validator; written once
//                            the server has named the bytes
//   .installed_version       the marker: the version the start opens
//   .trial_version           the copy on trial has been opened: its version
//   .failed_releases         releases rolled back from, "<checksum> <version>"
//                            a line; appended to by a roll-back, the oldest
//                            forgotten past 32
//   .refused_archives        archives whose bytes the updater refused (wrong
//                            digest, body past the manifest's size, no zip, no
//                            program in it), left for a
//                            day: "<time> <checksum> <URL>" a line
//                            (refused_archives.h); replaced whole by the
//                            updater, the oldest forgotten past 8 (not part of
//                            the journal)
//   .kept_manifest           the last manifest the updater verified, its
//                            signature and exact bytes (kept_manifest.h);
//                            replaced whole by the updater, verified at every
//                            read; the start's and the updater's reads remove
//                            one that does not verify, lock or not; the
//                            status tool only reports it (not part of the
//                            journal)
//   .manifest_serial         the highest serial of a manifest verified, and
//                            the SHA-256 of that manifest's bytes
//                            (release_records.h): "<serial> <digest>"; replaced
//                            whole by the updater after it has kept that
//                            manifest, and by an installation from a manifest;
//                            never lowered (not part of the journal)
//   .rollout_draw            this installation's draws for rollouts: "<n>
//                            <version>" a line (release_records.h); replaced
//                            whole by the updater when a ramp decides on a
//                            version it has no draw for, the oldest forgotten
//                            past 8 (not part of the journal)
//   .proxy_route             the proxies the updater found for the update
//                            service, the one that last worked first, no
//                            credentials (network_route.h); replaced whole by
//                            the updater, read by every start (not part of
//                            the journal)
//   events.jsonl             the event log, appended to by every process;
//   events.jsonl.1           the one before it, moved there at 1 MiB
//                            (event_log.h; not part of the journal)
//   .managed_launch          hand-off to the application (not part of the journal)
//   .ui_ready                hand-off from the application; read by recovery
//                            only during a trial (below)
//   .update.lock             the update lock; never removed
//   .update.progress         the lock holder's progress record: an
//                            installation or the updater moves its time as
//                            bytes arrive, as it retries, and while its
//                            archiver works; a start waiting for the lock
//                            waits while it moves (progress_record.h). Only a
//                            time, no contents and no flush, so moving it
//                            never waits for the disk and a failure is
//                            ignored; never removed (not part of the journal)
//   <entry>.tmp-<n>          an atomic write in progress (locked by its writer),
//                            here and app/.payload_version.tmp-<n>
//   $TMPDIR/tarvo-payload-<n>.zip   a download in progress (locked by its writer)
//
// All of them but the hand-off files change only under the update lock (the
// exempt writers are listed in store.h). The
// states one interruption can leave, and what recovery does with each, in the
// order it looks:
//
//   no app, app.old            a swap, reinstallation or roll-back cut between
//                              its two renames: app.old goes back to app (roll
//                              back; a staged update still pending is swapped
//                              in right after, as usual; a roll-back is done
//                              again below)
//   no app, no app.old,        a swap or reinstallation that keeps the copy it
//   stamped app.previous       replaces, cut between its renames: app.previous
//                              goes back to app (roll back, as above)
//   no app, no app.old,        a first installation cut before its rename:
//   no app.previous,           the verified, complete copy moves in (roll
//   stamped app.new            forward)
//   app.old beside app         a swap that ended before its clean-up: removed
//   app.new                    an unpacking cut short, or a copy that never
//                              moved in: removed
//   app.pending without        a staging cut short: removed
//   app.pending.ready
//   app.pending without a      a staging of an earlier launcher, which stamped
//   stamp, app.pending.ready   nothing: stamped with the ready file's version,
//                              and swapped in as any staged release
//   app.pending.ready without  a swap cut after moving app.pending in: app
//   app.pending                holds that update; an app without a stamp (left
//                              by an earlier launcher) is stamped with the ready
//                              file's version, which becomes its marker; the
//                              ready file is removed
//   app without a stamp,       a copy installed by an earlier launcher: stamped
//   a marker                   from the marker, so that the swap that replaces
//                              it keeps it to go back to (trial.h)
//   stamp of app ≠ marker      an installation or swap cut before its marker:
//   (or no marker)             the stamp's version becomes the marker
//   app.previous without       a removal of it cut short: removed
//   its stamp
//   .trial_version without     a roll-back or the end of a trial cut before its
//   a trial (no stamped        last step: removed
//   app.previous)
//   a trial: stamped           app has not been opened since its swap or
//   app.previous, and          reinstallation: left for this start, which opens
//   .trial_version ≠ stamp     it on trial
//   of app (or absent)
//   a trial, .trial_version    app reported ready after the launcher stopped
//   = stamp of app, .ui_ready  waiting, or the launcher was cut before ending
//                              the trial: app.previous removed (stamp first),
//                              then .trial_version
//   a trial, .trial_version    app may still come up: nothing changes (never
//   = stamp of app, no         swapped under a running application)
//   .ui_ready, a process runs
//   from app
//   a trial, .trial_version    app was opened and never reported ready: roll
//   = stamp of app, no         back: app's release is remembered in
//   .ui_ready, nothing runs    .failed_releases (when its checksum is known),
//   from app                   app.previous is swapped into app by the two
//                              renames of any swap (app to app.old), the
//                              marker rewritten, .trial_version removed
//   app.download without its  a download cut before its server named its
//   record, or the record     bytes, or a removal cut half-way: the one
//   without app.download      left is removed (a complete pair stays for the
//                             next updater run, which continues it or, when
//                             the manifest has moved on, removes it)
//   *.tmp-*, tarvo-payload-*   left by a killed writer: removed unless a live
//                              process still holds them
//
// Each step is one rename, one atomic write or a removal that the next
// recovery finishes, so recovery itself may be cut anywhere.
//
// An app without a stamp and a marker that names a version app does not hold
// cannot arise from this launcher's own steps; the marker is then believed,
// and its belief made durable as app's stamp.
#pragma once

#include "event_log.h"

#include "store.h"
#include "platform/lock.h"

namespace tarvo {

// Brings the data directory back to one of its resting states. The caller
// holds the update lock (`held`), so no installation, update or swap runs
// meanwhile. Every failure is silent: what cannot be done now is done at a
// later start. Blocking; flow thread (window mode) or the updater's thread.
// What it completes or undoes goes into `log` as "recovery" events ("action":
// restored_from_old, restored_from_previous, rolled_forward, pending_stamped,
// marker_remade, trial_proved, trial_rolled_back; with the error when it
// failed).
void recoverStore(const UpdateLock& held, const Store& store, const EventLog& log = EventLog());

}  // namespace tarvo
