#pragma once
// The command connection of one user: greeting, login, then play and time-sync requests
// until the client closes. Runs on the connection's own thread.

#include "apps/tarvo-server/server_connection.h"
#include "apps/tarvo-server/server_context.h"

void RunCommandSession(ServerContext& context, ServerConnection& connection);
