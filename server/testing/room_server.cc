/*
 * Gives the room and, unless the options name a log, the connections one log capture.
 */
#include "chat/server/testing/room_server.h"

namespace chat::testing {

RoomServer::RoomServer(rpc::ConnectionOptions options, const std::string& address, bool use_ring)
    : room_(log_.log()), server_(&registry_, WithLog(options, &log_.log()), address, use_ring) {}

}  // namespace chat::testing
