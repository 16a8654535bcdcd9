#pragma once
// The record moved to net/IoOutcome.h, below both the name lookup and the
// sockets; this name stays until net/tls includes the new one.
#include "net/IoOutcome.h"
