/*
 * Holds the module's version strings as compile-time constants; the file and product versions are
 * separate constants with equal values.
 */
#pragma once
// The module's version information.

inline constexpr const char* kFileVersion = "7.0.0.0";
inline constexpr const char* kProductVersion = "7.0.0.0";
inline constexpr const char* kFileDescription = "HQMAudio ActiveX Control Module";
inline constexpr const char* kInternalName = "Tarvo";
inline constexpr const char* kOriginalFilename = "HQMAudio.OCX";
inline constexpr const char* kProductName = "Tarvo audio client";
