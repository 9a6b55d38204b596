#pragma once
// The system registry: one JSON file that every process of the user shares. Modules record
// their type libraries, classes and component categories in it when they register, and
// creation by class identifier or ProgID finds there the module that serves a class.
//
// The file is TARVO_REGISTRY when that is set, else $XDG_CONFIG_HOME/tarvo/registry.json,
// else $HOME/.config/tarvo/registry.json. Its object holds up to five sections, each keyed
// as shown (identifiers in the braced text form of guid_text.h):
//
//   "TypeLib":   {"{LIBID}": {"1.0": {"name", "helpString", "helpFile", "helpDir",
//                                    "locales": {"1033": module path}}}}
//   "Interface": {"{IID}": {"name", "typeLib": "{LIBID}", "version": "1.0"}}
//   "CLSID":     {"{CLSID}": {"name", "progId", "inprocServer": module path,
//                             "threadingModel", "control", "miscStatus", "toolboxBitmap",
//                             "typeLib", "version", "implementedCategories": ["{CATID}"]}}
//   "ProgID":    {"HQMAudio_v7000": {"name", "clsid": "{CLSID}"}}
//   "ComponentCategories": {"{CATID}": {"1033": description}}
//
// Concurrency: any thread of any process. A change holds an exclusive flock on
// "<file>.lock" for its whole read-modify-write, so two changes at once both land, and
// replaces the file by renaming a complete temporary file over it, so that neither a
// reader nor a crash in the middle ever meets a half-written file. Reads take no lock.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/win_types.h"

inline constexpr HRESULT REGDB_E_READREGDB = static_cast<HRESULT>(0x80040150u);
inline constexpr HRESULT REGDB_E_WRITEREGDB = static_cast<HRESULT>(0x80040151u);

// Where the registry file is (or would be) for the current environment.
std::string RegistryFilePath();

// The registry's content. A file that does not exist (or cannot exist: a path below a
// regular file) reads as an empty object; REGDB_E_READREGDB when the file cannot be read or
// does not hold a JSON object.
HRESULT ReadRegistry(nlohmann::json* registry);

// Runs `change` over the current content and writes the result when it returns S_OK; any
// other result comes back as it is and nothing is written. REGDB_E_WRITEREGDB when the file
// or its folder cannot be created or replaced, REGDB_E_READREGDB as for ReadRegistry and
// when the content does not have the shape above.
HRESULT UpdateRegistry(const std::function<HRESULT(nlohmann::json& registry)>& change);
