#pragma once
// Reads the opening byte of a new connection and hands the connection to the session of
// its kind. Runs on the connection's own thread, one thread per accepted connection.

#include "apps/tarvo-server/server_connection.h"
#include "apps/tarvo-server/server_context.h"

// A client has this long for its opening byte and its login; afterwards it may stay quiet.
inline constexpr int kLoginTimeoutSeconds = 30;

void ServeConnection(ServerContext& context, ServerConnection& connection);
