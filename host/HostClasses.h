#pragma once

#include "glue/Moa.h"

#include <string>

namespace tessaro::host {

class Host;

// The two script classes of the host environment that no plug-in defines:
// the class made for a plug-in's "IID" (it keeps the 16 bytes of the class id
// it is handed) and the SYSTEMTIME class (it keeps the eight 16-bit fields it
// is handed). Both answer "Pointer" with the address of their copy and keep a
// "DirectorCode" like any instance.
moa::IMoaMmXValue* newIidObject(Host& host);
moa::IMoaMmXValue* newSystemTimeObject(Host& host);

} // namespace tessaro::host
