// Umbrella header of the library: the raw API and the layer over it (Call,
// Stream, RegisterFunction, the JSON helpers). <orvmarshal/NlohmannJSON.h>
// is not included: it needs nlohmann::json.
#pragma once

#include "orvmarshal/Access.h"
#include "orvmarshal/Call.h"
#include "orvmarshal/ErrorCodes.h"
#include "orvmarshal/Export.h"
#include "orvmarshal/Health.h"
#include "orvmarshal/JSONBuild.h"
#include "orvmarshal/JSONConvert.h"
#include "orvmarshal/JSONRead.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/MethodList.h"
#include "orvmarshal/RPCClient.h"
#include "orvmarshal/RPCServer.h"
#include "orvmarshal/ReconnectingClient.h"
#include "orvmarshal/RegisterFunction.h"
#include "orvmarshal/Sender.h"
#include "orvmarshal/Stream.h"
#include "orvmarshal/Version.h"
