// Umbrella header of the core-services library.
#pragma once

#include "orvcore/BestFit.h"
#include "orvcore/Config.h"
#include "orvcore/Contract.h"
#include "orvcore/DebugDatabase.h"
#include "orvcore/FileSupport.h"
#include "orvcore/JSON.h"
#include "orvcore/LocalTime.h"
#include "orvcore/SmallBlockAllocator.h"
#include "orvcore/Threads.h"
#include "orvcore/Trace.h"
#include "orvcore/Unicode.h"
