// The background start of the system's services. The parent stays until the
// service reports that it serves and exits with the start result, so a
// failed start is never reported as success.
#pragma once

namespace Background {

// Forks. The parent waits for the child's report and exits with it: 0 when
// the child reported success, otherwise the child's own exit status, or
// failureStatus when the child ended without one. The child becomes a
// session leader in "/" with its standard streams on /dev/null and gets the
// descriptor to report on; when a step fails, failed (when given) is told
// what went wrong and the process exits with failureStatus.
int Enter(int failureStatus, void (*failed)(const char* what));

// Tells the waiting parent that the service serves and closes the
// descriptor; nothing when report is negative.
void ReportStarted(int& report);

} // namespace Background
