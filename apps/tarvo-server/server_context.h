#pragma once
// What every session of the server shares. The options and the catalog are filled on the
// main thread before the server listens and only read afterwards; the links guard
// themselves.

#include "apps/tarvo-server/link_registry.h"
#include "apps/tarvo-server/recording_catalog.h"
#include "apps/tarvo-server/server_options.h"

struct ServerContext {
    ServerOptions options;
    RecordingCatalog catalog;
    LinkRegistry links;
};
