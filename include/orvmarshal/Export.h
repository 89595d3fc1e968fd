// ORVMARSHAL_API marks what liborvmarshal exports; everything else is hidden.
#pragma once

#if defined(_WIN32)
#if defined(ORVMARSHAL_BUILDING)
#define ORVMARSHAL_API __declspec(dllexport)
#else
#define ORVMARSHAL_API __declspec(dllimport)
#endif
#else
#define ORVMARSHAL_API __attribute__((visibility("default")))
#endif
