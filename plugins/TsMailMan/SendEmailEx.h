#pragma once

#include "glue/Moa.h"

namespace tessaro {

class MemberCall;

// "SendEmailEx": sends the e-mail of argument 1 on a thread of its own and
// gives the script no value. The thread keeps the script object and the
// e-mail value alive with host references until it is done, and gives them
// back between the host's enter and leave calls.
moa::MoaError startSendEmailEx(MemberCall& call);

// True while a background send has not ended; the plug-in must stay loaded
// meanwhile. Threads that have ended are joined here.
bool sendEmailExBusy();

} // namespace tessaro
