// Umbrella header of the transport library.
#pragma once

#include "orvtransport/LoopbackTransporter.h"
#include "orvtransport/MessageBuffers.h"
#include "orvtransport/SocketTransporter.h"
#include "orvtransport/Transport.h"
