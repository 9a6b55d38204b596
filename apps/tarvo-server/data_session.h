#pragma once
// The data connection of one link: the data login, then, for each play request that the
// link's command connection serves, the audio of the selected recordings as HQMAudioFrames
// at the pace the options ask for, silence frames for the gaps between recordings and an
// end-of-data frame behind the last. Runs on the connection's own thread, with one helper
// thread that notices when the client closes.

#include "apps/tarvo-server/server_connection.h"
#include "apps/tarvo-server/server_context.h"

void RunDataSession(ServerContext& context, ServerConnection& connection);
