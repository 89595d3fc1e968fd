// Umbrella header of the library.
#pragma once

#include "orvmarshal/ErrorCodes.h"
#include "orvmarshal/Export.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/MethodList.h"
#include "orvmarshal/RPCClient.h"
#include "orvmarshal/RPCServer.h"
#include "orvmarshal/Sender.h"
#include "orvmarshal/Version.h"
