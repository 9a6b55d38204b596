/*
 * Logs a new connection, reads its first byte under a time limit and runs the matching session to
 * its end, or returns at once when the byte is missing or unknown.
 */
#include "apps/tarvo-server/connection_router.h"

#include <cstdio>

#include "apps/tarvo-server/command_session.h"
#include "apps/tarvo-server/data_session.h"
#include "apps/tarvo-server/server_log.h"
#include "hqm/hqm_messages.h"

void ServeConnection(ServerContext& context, ServerConnection& connection) {
    LogLine(connection.id, "connected from " + connection.peer);
    // Set before the first read and left in force for the session's login; each session lifts it
    // once its login has succeeded.
    connection.SetReceiveTimeout(kLoginTimeoutSeconds);
    BYTE opening = 0;
    if (connection.Receive(&opening, 1) != 1) {
        LogLine(connection.id, "no opening byte: " + connection.FailureText());
        return;
    }
    char code[8];
    // Four characters and the terminator, so 10 becomes "0x0A".
    std::snprintf(code, sizeof code, "0x%02X", opening);
    switch (opening) {
        case kHQMCommandOpening:
            LogLine(connection.id, std::string("command connection (opening byte ") + code + ")");
            RunCommandSession(context, connection);
            break;
        case kHQMDataOpening:
            LogLine(connection.id, std::string("data connection (opening byte ") + code + ")");
            RunDataSession(context, connection);
            break;
        default:
            LogLine(connection.id, std::string("unknown opening byte ") + code + ", closing");
            break;
    }
}
