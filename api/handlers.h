// Hands the local API's handlers that live above pkg/server to its route table. The program calls
// this once before it serves the API.
#pragma once

namespace api {

void RegisterHandlers();

}  // namespace api
