// The process-wide records of the two local HTTP servers the settings screens start and stop:
// the MCP server over HTTP and the REST API. Each is a lock over the running server, empty
// while none runs; the window shell registers both, empty, before the first command.
//
//   auto mcp = std::make_shared<kovrin::app::McpHttpServerState>();   // no server
//   bool running = static_cast<bool>(**mcp->lock());
#pragma once

#include <memory>

#include "base/poison_mutex.hpp"

namespace kovrin::app {

// A running server; defined by the server itself.
class McpHttpServer;
class HttpApiServer;

using McpHttpServerState = PoisonMutex<std::shared_ptr<McpHttpServer>>;
using HttpApiServerState = PoisonMutex<std::shared_ptr<HttpApiServer>>;

}  // namespace kovrin::app
