// Recovery at start: the data directory read as a small journal, so that what
// an interrupted installation, update or swap left is completed or undone
// before anything else looks at it.
//
// Every entry of the data directory, and who may change it:
//
//   app/                     the payload directory: tarvo.app and the stamp;
//                            changes only by renames of whole directories
//   app/.payload_version     the stamp: the version of the payload beside it,
//                            written once that payload is complete and on disk
//   app.new/                 side directory: an installation's unpacking
//   app.old/                 the previous payload between a swap's two renames
//   app.pending/             a staged update (stamped like the payload)
//   app.pending.ready        its version; written only beside a complete
//                            app.pending, removed before app.pending is touched
//   .installed_version       the marker: the version the start opens
//   .managed_launch          hand-off to the application (not part of the journal)
//   .ui_ready                hand-off from the application (not part of the journal)
//   .update.lock             the update lock; never removed
//   <entry>.tmp-<n>          an atomic write in progress (locked by its writer)
//   $TMPDIR/tarvo-payload-<n>.zip   a download in progress (locked by its writer)
//
// All of them but the hand-off files change only under the update lock. The
// states one interruption can leave, and what recovery does with each, in the
// order it looks:
//
//   no app, app.old            a swap or reinstallation cut between its two
//                              renames: app.old goes back to app (roll back;
//                              a staged update still pending is swapped in
//                              right after, as usual)
//   no app, no app.old,        a first installation cut before its rename:
//   stamped app.new            the verified, complete copy moves in (roll
//                              forward)
//   app.old beside app         a swap that ended before its clean-up: removed
//   app.new                    an unpacking cut short, or a copy that never
//                              moved in: removed
//   app.pending without        a staging cut short: removed
//   app.pending.ready
//   app.pending.ready without  a swap cut after moving app.pending in: app
//   app.pending                holds that update; an app without a stamp (left
//                              by an earlier launcher) takes the ready file's
//                              version as its marker; the ready file is removed
//   stamp of app ≠ marker      an installation or swap cut before its marker:
//   (or no marker)             the stamp's version becomes the marker
//   *.tmp-*, tarvo-payload-*   left by a killed writer: removed unless a live
//                              process still holds them
//
// Each step is one rename, one atomic write or a removal that the next
// recovery finishes, so recovery itself may be cut anywhere.
//
// An app without a stamp and a marker that names a version app does not hold
// cannot arise from this launcher's own steps; the marker is then believed.
#pragma once

#include "platform/lock.h"

namespace tarvo {

// Brings the data directory back to one of its resting states. The caller
// holds the update lock (`held`), so no installation, update or swap runs
// meanwhile. Every failure is silent: what cannot be done now is done at a
// later start. Blocking; flow thread (window mode) or the updater's thread.
void recoverStore(const UpdateLock& held);

}  // namespace tarvo
