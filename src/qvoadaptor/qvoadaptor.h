// The web adaptor: HTTPS and WebSocket server beside the Proxy Manager.
#pragma once

int qvoadaptor_main(int argc, char **argv);
