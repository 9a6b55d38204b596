#pragma once
// The type library's description: what registration records and hosts show.

#include "platform/win_types.h"

inline constexpr const char* kTypeLibraryName = "HQMAUDIOLib";
inline constexpr WORD kTypeLibraryMajorVersion = 1;
inline constexpr WORD kTypeLibraryMinorVersion = 0;
inline constexpr DWORD kTypeLibraryLocale = 1033;
inline constexpr const char* kTypeLibraryHelpString = "HQMAudio_7000";
inline constexpr const char* kTypeLibraryHelpFile = "Tarvo.hlp";
inline constexpr const char* kDispatchInterfaceName = "_DHQMAudio";
inline constexpr const char* kDispatchInterfaceHelp = "Dispatch interface for HQMAudio Control";
inline constexpr const char* kEventInterfaceName = "_DHQMAudioEvents";
inline constexpr const char* kEventInterfaceHelp = "Event interface for HQMAudio Control";
// Activate when visible, set client site first, inside-out, cannot link inside, recompose
// on resize.
inline constexpr DWORD kControlMiscStatus = 0x20191;
