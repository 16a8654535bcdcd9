#pragma once

#include "glue/Moa.h"

#include <string>

namespace tessaro::host {

class Host;

// Script classes the host provides itself rather than any plug-in:
// the class made for a plug-in's "IID" (it keeps the 16 bytes of the class id
// it is handed) and the SYSTEMTIME class (it keeps the eight 16-bit fields it
// is handed). Both answer "Pointer" with the address of their copy and keep a
// "DirectorCode" like any instance.
moa::IMoaMmXValue* newIidObject(Host& host);
moa::IMoaMmXValue* newSystemTimeObject(Host& host);
// The FTP progress class: "Pointer" gives its native TsFtpProgress, which
// records every call ("Calls" lists them, "Count" counts them) and answers
// skips for the paths written to "Skip" and an abort from the percentage
// written to "AbortAtPercent" on; "Clear()" forgets the calls. A non-zero
// "NullPointer" makes "Pointer" read 0 (a progress object without a native
// object, for tests).
moa::IMoaMmXValue* newFtpProgressObject(Host& host);

} // namespace tessaro::host
