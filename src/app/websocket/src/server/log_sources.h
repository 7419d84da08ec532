#pragma once

// Source names the WebSocket server's log lines carry instead of their C++ file names.
inline constexpr const char kServerLogSource[] = "src/app/websocket/WebSocketServer";
inline constexpr const char kServerAuthLogSource[] = "src/app/websocket/WebSocketServerAuth";
inline constexpr const char kServerRequestsLogSource[] =
    "src/app/websocket/WebSocketServerRequests";
